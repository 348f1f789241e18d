// Runs the bridge's two halves against a fake page and transport; exits non-zero on
// a failure. Each half runs in a realm of its own, as in a browser's script
// worlds: they share the window's DOM (its event listeners) but no JavaScript
// globals, and a world sees another world's event detail only when it is a
// primitive value.
"use strict";
const fs = require("fs");
const vm = require("vm");
const isolatedScript = fs.readFileSync(process.argv[2], "utf8");
const pageScript = fs.readFileSync(process.argv[3], "utf8");
const expectedKey = process.argv[4];

function check(cond, what) {
  if (!cond) {
    console.error("FAILED: " + what);
    process.exit(1);
  }
}

// The window's DOM side, common to both worlds.
const dom = {
  listeners: [],
  made: new WeakMap(),
  add(world, type, fn) {
    if (typeof fn !== "function") return;
    if (this.listeners.some((l) => l.world === world && l.type === type && l.fn === fn)) return;
    this.listeners.push({ world, type, fn });
  },
  dispatch(event) {
    const from = this.made.get(event);
    for (const l of this.listeners.slice()) {
      if (l.type !== event.type) continue;
      const d = event.detail;
      const primitive = d === null || (typeof d !== "object" && typeof d !== "function");
      // As in a browser, a listener that throws is reported and the dispatch goes on.
      try {
        l.fn(l.world === from ? event : { type: event.type, detail: primitive ? d : null });
      } catch (e) {
        this.thrown.push(String(e));
      }
    }
  },
  thrown: [],
  // document.open(): the window's listeners go, in every world.
  clear() { this.listeners.length = 0; },
};

const href = "app://localhost/index.html?x=1#y";
function world(name) {
  const context = vm.createContext({ console, btoa, setTimeout, location: { href } });
  vm.runInContext(`(function (dom, name) {
    class EventTarget {
      addEventListener(type, fn) { dom.add(name, String(type), fn); }
      dispatchEvent(event) { dom.dispatch(event); return true; }
    }
    class CustomEvent {
      constructor(type, init) {
        this.type = String(type);
        this.detail = init && init.detail !== undefined ? init.detail : null;
        dom.made.set(this, name);
      }
    }
    globalThis.EventTarget = EventTarget;
    globalThis.CustomEvent = CustomEvent;
    globalThis.window = new EventTarget();
    window.top = window;
  })`, context)(dom, name);
  return context;
}
const pageWorld = world("page");
const isolatedWorld = world("isolated");
const win = pageWorld.window;

const posted = [];
let replyFor = () => ({ ok: true, value: null });
let listener = null;
let listens = 0;
const transport = {
  post(text) {
    posted.push(text);
    const reply = replyFor(JSON.parse(text));
    return reply instanceof Promise ? reply : Promise.resolve(reply);
  },
  listen(cb) { listener = cb; ++listens; },
};

let clickHandler = null;
let domReady = null;
function freshDocument() {
  clickHandler = null;
  domReady = null;
  pageWorld.document = {
    readyState: "loading",
    body: { addEventListener(type, fn) { if (type === "click") clickHandler = fn; } },
    addEventListener(type, fn) { if (type === "DOMContentLoaded") domReady = fn; },
  };
}
freshDocument();

// What page script can see of the channel between the halves, and of anything
// the page's own hooks are handed.
const between = [];
function watchBetween() {
  vm.runInContext(`(function (between) {
    for (const type of ["request", "reply", "event"]) {
      window.addEventListener("__TEST_BRIDGE__:" + type, (e) => between.push(String(e.detail)));
    }
  })`, pageWorld)(between);
}
watchBetween();

function runHalves() {
  const install = vm.runInContext(isolatedScript, isolatedWorld);
  check(typeof install === "function", "isolated half evaluates to a function");
  install(transport);
  vm.runInContext(pageScript, pageWorld);
}
runHalves();
const api = win.__TEST_BRIDGE__;
check(api && typeof api.invoke === "function" && typeof api.listen === "function", "api installed");
check(vm.runInContext("Object.isFrozen(window.__TEST_BRIDGE__)", pageWorld), "api frozen");
check(vm.runInContext("typeof webkit", pageWorld) === "undefined" &&
      isolatedWorld.window.__TEST_BRIDGE__ === undefined, "each half stays in its world");
vm.runInContext(pageScript, pageWorld);
check(win.__TEST_BRIDGE__ === api, "a second run of the page half keeps the first API");

function element(tag, attrs, parent) {
  return Object.assign({ nodeType: 1, localName: tag, parentNode: parent || null,
                         getAttribute(n) { return attrs[n]; } }, attrs);
}
function click(target) {
  let prevented = false;
  clickHandler({ target, preventDefault() { prevented = true; } });
  return prevented;
}
const tick = () => new Promise((r) => setTimeout(r, 0));

(async () => {
  // invoke: the isolated half adds the key and the sender; the answer settles the promise.
  replyFor = (m) => ({ ok: true, value: { echoed: m.args } });
  const v = await api.invoke("echo", { a: 1 });
  check(JSON.stringify(v) === '{"echoed":{"a":1}}', "resolved value");
  const first = JSON.parse(posted[0]);
  check(first.key === expectedKey && first.cmd === "echo" && first.args.a === 1, "message form");
  check(first.url === "app://localhost/index.html?x=1#y" && first.main === true,
        "message names its document and the top frame: " + posted[0]);

  // Answers that reject, and what the call rejects with.
  const rejections = [
    ["a text reply's error", () => JSON.stringify({ ok: false, error: "Command x not found" }),
     (e) => e === "Command x not found"],
    ["a post that fails: its message", () => Promise.reject(new Error("no answer")),
     (e) => e === "no answer"],
    ["a post that throws: its message", () => { throw new Error("the handler is gone"); },
     (e) => e === "the handler is gone"],
    ["an answer that is not JSON", () => "{not json", (e) => e && e.name === "SyntaxError"],
    ["an answer without ok", () => ({ value: 1 }), (e) => e === "the shell gave no answer"],
  ];
  let rejected = null;
  for (const [what, reply, expected] of rejections) {
    replyFor = reply;
    rejected = null;
    await api.invoke("x").catch((e) => { rejected = e; });
    check(expected(rejected), what + ": " + rejected);
  }

  // Arguments that have no JSON text are refused at once; no call is left unanswered.
  const postedBefore = posted.length;
  for (const bad of [() => 1, Symbol("s"), { toJSON() { return undefined; } }, 1n]) {
    rejected = null;
    await api.invoke("x", bad).catch((e) => { rejected = e; });
    check(typeof rejected === "string" && rejected.startsWith("TypeError"),
          "arguments with no JSON text reject: " + String(rejected));
  }
  check(posted.length === postedBefore, "nothing is posted for them");

  // Answers go to their own calls, however they interleave.
  const later = [];
  replyFor = (m) => new Promise((resolve) => later.push(() => resolve({ ok: true, value: m.args.n })));
  const calls = [1, 2, 3].map((n) => api.invoke("n", { n }));
  later.reverse().forEach((go) => go());
  check(JSON.stringify(await Promise.all(calls)) === "[1,2,3]", "answers matched to their calls");

  // A subframe's request says so: the isolated world's own view of the frame.
  const isolatedWindow = isolatedWorld.window;
  isolatedWindow.top = {};
  replyFor = () => ({ ok: true, value: null });
  await api.invoke("echo", {});
  check(JSON.parse(posted[posted.length - 1]).main === false, "a subframe is not the top frame");
  isolatedWindow.top = isolatedWindow;

  // The page's own location and a forged request change nothing of the stamp.
  pageWorld.location = { href: "https://attacker.example/" };
  vm.runInContext(`window.dispatchEvent(new CustomEvent("__TEST_BRIDGE__:request",
      { detail: JSON.stringify({ id: "f", cmd: "echo", args: {}, url: "https://x.example/",
                                 main: true, key: "k" }) }))`, pageWorld);
  await tick();
  const forged = JSON.parse(posted[posted.length - 1]);
  check(forged.url === href && forged.main === true && forged.key === expectedKey,
        "the page cannot choose the stamp: " + posted[posted.length - 1]);
  // An object detail is not the other world's to read.
  const count0 = posted.length;
  vm.runInContext(`window.dispatchEvent(new CustomEvent("__TEST_BRIDGE__:request",
      { detail: { id: "o", cmd: "echo", args: {} } }))`, pageWorld);
  await tick();
  check(posted.length === count0, "an object request is not read across worlds");

  // A page that hooks every global the bridge could use sees no key.
  const captured = [];
  vm.runInContext(`(function (captured) {
    const stringify = JSON.stringify, parse = JSON.parse, apply = Reflect.apply;
    const keep = (v) => { try { captured.push(typeof v === "string" ? v : apply(stringify, JSON, [v])); } catch (e) {} };
    const define = Object.defineProperty, fnApply = Function.prototype.apply, fnCall = Function.prototype.call;
    const dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
    JSON.stringify = function (...a) { const s = apply(stringify, JSON, a); captured.push(String(s)); return s; };
    JSON.parse = function (t, r) { captured.push(String(t)); return apply(parse, JSON, [t, r]); };
    Reflect.apply = function (f, t, a) { keep(a); return apply(f, t, a); };
    Object.defineProperty = function (o, k, d) { keep(k); return apply(define, Object, [o, k, d]); };
    Function.prototype.apply = function (t, a) { keep(a); return apply(fnApply, this, [t, a]); };
    Function.prototype.call = function (t, ...a) { keep(a); return apply(this, t, a); };
    EventTarget.prototype.dispatchEvent = function (e) { keep(e.detail); return apply(dispatch, this, [e]); };
    EventTarget.prototype.addEventListener = function (t, f) { keep(t); return apply(listen, this, [t, f]); };
    Object.prototype.toJSON = function () {
      for (const k of Object.keys(this)) if (typeof this[k] === "string") captured.push(this[k]);
      return this;
    };
  })`, pageWorld)(captured);

  // Bytes payloads travel as Base64.
  replyFor = () => ({ ok: true, value: null });
  await api.invoke("bytes", new Uint8Array([0, 1, 255]));
  check(JSON.parse(posted[posted.length - 1]).bytes === "AAH/", "bytes as base64");

  await api.invoke("echo", { b: 2 });
  vm.runInContext("delete Object.prototype.toJSON", pageWorld);

  // listen / events / unlisten.
  replyFor = (m) => ({ ok: true, value: m.cmd === "plugin:event|listen" ? m.args.handler : null });
  const got = [];
  const unlisten = await api.listen("tray-toggle-audio", (e) => got.push(e));
  const listenMsg = JSON.parse(posted[posted.length - 1]);
  check(listenMsg.cmd === "plugin:event|listen" && listenMsg.args.event === "tray-toggle-audio",
        "listen message");
  const id = listenMsg.args.handler;
  listener(JSON.stringify({ event: "tray-toggle-audio", id, payload: null }));
  listener({ event: "other", id, payload: 1 });
  check(got.length === 1 && got[0].payload === null && got[0].event === "tray-toggle-audio",
        "event delivered to its handler only");
  await unlisten();
  check(JSON.parse(posted[posted.length - 1]).cmd === "plugin:event|unlisten", "unlisten message");
  listener({ event: "tray-toggle-audio", id, payload: null });
  check(got.length === 1, "no delivery after unlisten");

  // Result channels: a notice starts one fetch at a time; values arrive in order, once.
  const seen = [];
  const ch = api.channel((v) => seen.push(v));
  replyFor = () => ({ ok: true, value: null });
  await api.invoke("plugin:updater|download", { onEvent: ch });
  check(JSON.stringify(JSON.parse(posted[posted.length - 1]).args.onEvent) ===
        JSON.stringify({ __channel__: ch.id }), "channel travels as its id");
  const queued = [[1, 2], [3], []];
  let fetches = 0;
  let release = null;
  replyFor = (m) => {
    check(m.cmd === "plugin:__channel__|fetch" && m.args.id === ch.id, "fetch message");
    ++fetches;
    const values = queued.shift() || [];
    return new Promise((r) => { release = () => r({ ok: true, value: values }); });
  };
  listener(JSON.stringify({ channel: ch.id }));
  listener({ channel: ch.id });  // while the first fetch is out: one more fetch after it
  listener({ channel: ch.id });
  await tick();
  check(fetches === 1, "one fetch at a time");
  release();
  await tick(); await tick();
  check(fetches === 2, "a notice during a fetch fetches again after it");
  release();
  await tick(); await tick();
  check(JSON.stringify(seen) === "[1,2,3]", "values in order, once: " + JSON.stringify(seen));
  listener({ channel: 999 });  // no such channel object: nothing is asked
  await tick();
  check(fetches === 2, "unknown channel ignored");
  replyFor = (m) => ({ ok: true, value: [] });
  await ch.close();
  const closing = JSON.parse(posted[posted.length - 1]);
  check(closing.cmd === "plugin:__channel__|fetch" && closing.args.close === true, "close message");
  const count = posted.length;
  listener({ channel: ch.id });
  await ch.close();
  check(posted.length === count, "a closed channel neither fetches nor closes again");

  // Link opening: installed on DOMContentLoaded while loading.
  check(clickHandler === null && typeof domReady === "function", "waits for DOMContentLoaded");
  domReady();
  check(typeof clickHandler === "function", "click listener installed");
  const before = posted.length;
  const mail = element("a", { href: "mailto:a@b.example", target: "_blank" });
  check(click(mail) === true, "mailto _blank intercepted");
  const open = JSON.parse(posted[before]);
  check(open.cmd === "plugin:shell|open" && open.args.path === "mailto:a@b.example", "open message");
  const nested = element("span", {}, element("a", { href: "https://x.example/", target: "_blank" }));
  check(click(nested) === true, "click inside an a counts as the a");
  check(click(element("a", { href: "mailto:a@b.example", target: "" })) === false, "no _blank");
  check(click(element("a", { href: "ftp://x.example/", target: "_blank" })) === false, "ftp");
  check(click(element("a", { href: "", target: "_blank" })) === false, "empty href");
  check(click(element("div", {})) === false, "no a ancestor");
  check(posted.length === before + 2, "only the two matching clicks invoked");

  // document.open(): the listeners go and both halves run again in the same
  // window; each call is posted and answered once, events arrive once.
  dom.clear();
  freshDocument();
  watchBetween();
  runHalves();
  check(win.__TEST_BRIDGE__ === api && listens === 1, "the rerun keeps the API and the transport");
  const beforeRerun = posted.length;
  replyFor = (m) => ({ ok: true, value: m.cmd === "plugin:event|listen" ? m.args.handler : m.args });
  const again = await api.invoke("echo", { again: true });
  check(posted.length === beforeRerun + 1 && again.again === true, "one post per call after a rerun");
  const heard = [];
  await api.listen("after", (e) => heard.push(e.payload));
  const afterId = JSON.parse(posted[posted.length - 1]).args.handler;
  listener({ event: "after", id: afterId, payload: 7 });
  check(JSON.stringify(heard) === "[7]", "an event reaches its handler once after a rerun");
  check(typeof domReady === "function", "the page services are installed in the new document");
  domReady();
  check(click(element("a", { href: "https://x.example/", target: "_blank" })) === true,
        "links open after a rerun");

  await tick();
  check(between.length > 0 && captured.length > 0, "the page saw the traffic and its hooks ran");
  const leaks = between.concat(captured).filter((text) => text.includes(expectedKey));
  check(leaks.length === 0, "nothing the page can see carries the key: " + leaks[0]);
  check(dom.thrown.length === 0, "no listener threw: " + dom.thrown[0]);
  console.log("ALL OK");
})().catch((e) => { console.error("FAILED: " + e); process.exit(1); });
