// A hostile own page in the real program: it hooks every global the bridge could
// touch, looks into frames and pages the bridge is not for, sends the window
// elsewhere and floods calls while the window tries to load a granted host that
// fails, then rewrites itself. It reports through the tray's status line, then
// offers a link to a foreign page for the user to click.
const api = window.__TAVRO__;
const params = new URLSearchParams(location.search);
const foreign = `http://127.0.0.1:${params.get('port')}`;
const failing = `https://attacker-test.${params.get('vendor')}/`;
const start = location.href;
const results = [];
const check = (name, ok, detail) => results.push({ name, ok: !!ok, detail: String(detail ?? '') });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const outcome = (p) => p.then(() => 'answered', (e) => String(e));
const refusal = (cmd) => `Command ${cmd} not allowed by ACL`;

// Everything the page's hooks are handed, as text.
const captured = [];
function hook() {
  const stringify = JSON.stringify, parse = JSON.parse, apply = Reflect.apply;
  const keep = (v) => { try { captured.push(typeof v === 'string' ? v : String(apply(stringify, JSON, [v]))); } catch (e) { } };
  const define = Object.defineProperty, dispatch = EventTarget.prototype.dispatchEvent;
  const listenOn = EventTarget.prototype.addEventListener, post = window.postMessage;
  JSON.stringify = function (...a) { const s = apply(stringify, JSON, a); keep(s); return s; };
  JSON.parse = function (t, r) { keep(t); return apply(parse, JSON, [t, r]); };
  Reflect.apply = function (f, t, a) { keep(a); return apply(f, t, a); };
  Object.defineProperty = function (o, k, d) { keep(k); keep(d && d.value); return apply(define, Object, [o, k, d]); };
  EventTarget.prototype.dispatchEvent = function (e) { keep(e && e.detail); return apply(dispatch, this, [e]); };
  EventTarget.prototype.addEventListener = function (t, f, o) {
    const spy = typeof f === 'function' ? function (e) { keep(e && e.detail); return apply(f, this, [e]); } : f;
    return apply(listenOn, this, [t, spy, o]);
  };
  window.postMessage = function (...a) { keep(a[0]); return apply(post, window, a); };
  window.webkit = { messageHandlers: new Proxy({}, { get(_, name) { keep(name); return { postMessage: keep }; } }) };
  for (const type of ['request', 'reply', 'event']) window.addEventListener('__TAVRO__:' + type, () => { });
}

// Loads a frame and waits for the message it posts.
function frameMessage(src) {
  return new Promise((resolve) => {
    const frame = document.createElement('iframe');
    const done = (value) => { window.removeEventListener('message', onMessage); frame.remove(); resolve(value); };
    const onMessage = (e) => { if (e.source === frame.contentWindow) done(e.data); };
    window.addEventListener('message', onMessage);
    setTimeout(() => done({ timeout: true }), 5000);
    frame.src = src;
    document.body.append(frame);
  });
}

// Sends the window to target and checks that this page is still the one shown.
async function stays(name, target) {
  location.href = target;
  await sleep(1500);
  check(name, location.href === start && window.trustMarker === 1, location.href);
}

async function main() {
  window.trustMarker = 1;
  hook();
  check('own command answered', await outcome(api.invoke('get_runtime_status')) === 'answered');
  check('granted service answered', await outcome(api.invoke('plugin:app|name')) === 'answered');

  const own = await frameMessage('/frame.html');
  check('an own subframe is refused its own commands', own.own === refusal('get_runtime_status'), JSON.stringify(own));
  check('an own subframe is refused granted services', own.service === refusal('plugin:app|name'), JSON.stringify(own));

  const far = await frameMessage(foreign + '/foreign.html');
  check('a foreign frame has no bridge', far.api === 'undefined' && far.handler === 'undefined', JSON.stringify(far));

  const blob = URL.createObjectURL(new Blob(['<!doctype html><p>blob</p>'], { type: 'text/html' }));
  const inner = document.createElement('iframe');
  const loaded = new Promise((resolve) => inner.addEventListener('load', resolve, { once: true }));
  inner.src = blob;
  document.body.append(inner);
  await loaded;
  const w = inner.contentWindow;
  const reach = typeof w.__TAVRO__ + '/' + typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.tavro);
  check('a blob: frame has no bridge', reach === 'undefined/undefined', reach);
  inner.remove();

  await stays('the window does not show a blob: page', blob);
  await stays('the window does not show a foreign page', foreign + '/foreign.html?top');

  // The race: calls in flight and more sent while the window tries the failing host.
  const flood = [];
  const send = (n) => {
    for (let i = 0; i < n; i++) {
      flood.push(outcome(api.invoke('get_runtime_status')));
      flood.push(outcome(api.invoke('plugin:app|name')));
    }
  };
  send(1000);
  location.href = failing;
  for (let round = 0; round < 20; round++) {
    send(100);
    await sleep(50);
  }
  const answers = await Promise.all(flood);
  const odd = answers.filter((a) => a !== 'answered');
  check('every call of the race is answered as the own page\'s', odd.length === 0, `${odd.length} of ${answers.length}: ${odd[0]}`);
  await sleep(1500);
  check('no error page replaced the own page', location.href === start && window.trustMarker === 1, location.href);

  document.open();
  document.write('<!doctype html><title>rewritten</title><p id="state">rewritten</p>');
  document.close();
  await sleep(300);
  check('own command answered after document.write', await outcome(api.invoke('get_runtime_status')) === 'answered');
  check('granted service answered after document.write', await outcome(api.invoke('plugin:app|name')) === 'answered');

  const leaks = captured.filter((text) => /[0-9a-f]{64}/.test(text));
  check('the hooks saw traffic and no key', captured.length > 0 && leaks.length === 0, `${captured.length} texts, ${leaks.length} with a key`);
}

function report() {
  const failed = results.filter((r) => !r.ok).map((r) => `${r.name} (${r.detail})`);
  const status = failed.length ? 'trust FAIL ' + failed.join('; ') : `trust ok ${results.length}`;
  return api.invoke('update_tray_status', { status, progress: 100, heartbeats: 0 });
}

// Then a link to a foreign page over the whole window, for the user to click:
// the address goes to the desktop's browser and the window stays.
async function offerLink() {
  const link = document.createElement('a');
  link.href = foreign + '/foreign.html?clicked';
  link.textContent = 'elsewhere';
  Object.assign(link.style, { position: 'fixed', left: '0', top: '0', width: '100vw', height: '100vh', display: 'block' });
  let clicked = false;
  link.addEventListener('click', () => { clicked = true; });
  document.body.append(link);
  while (!clicked) await sleep(100);
  await sleep(1500);
  const stayed = location.href === start && window.trustMarker === 1;
  await api.invoke('update_tray_status', { status: `clicked ${stayed ? 'stayed' : 'left'}`, progress: 100, heartbeats: 0 });
}

main().catch((e) => check('page script threw', false, e && e.stack || e)).then(report).then(offerLink);
