// Runs the bridge script against a fake page and transport; exits non-zero on a failure.
"use strict";
const fs = require("fs");
const script = fs.readFileSync(process.argv[2], "utf8");
const expectedKey = process.argv[3];

function check(cond, what) {
  if (!cond) {
    console.error("FAILED: " + what);
    process.exit(1);
  }
}

const posted = [];
let replyFor = () => ({ ok: true, value: null });
let listener = null;
const transport = {
  post(text) {
    posted.push(text);
    const reply = replyFor(JSON.parse(text));
    return Promise.resolve(typeof reply === "string" ? reply : reply);
  },
  listen(cb) { listener = cb; },
};

let clickHandler = null;
let domReady = null;
globalThis.window = globalThis;
globalThis.top = globalThis;
globalThis.location = { href: "app://localhost/index.html" };
globalThis.document = {
  readyState: "loading",
  body: { addEventListener(type, fn) { if (type === "click") clickHandler = fn; } },
  addEventListener(type, fn) { if (type === "DOMContentLoaded") domReady = fn; },
};

const install = (0, eval)(script);
check(typeof install === "function", "script evaluates to a function");
install(transport);
const api = window.__TEST_BRIDGE__;
check(api && typeof api.invoke === "function" && typeof api.listen === "function", "api installed");
check(Object.isFrozen(api), "api frozen");

function element(tag, attrs, parent) {
  return Object.assign({ nodeType: 1, localName: tag, parentNode: parent || null,
                         getAttribute(n) { return attrs[n]; } }, attrs);
}
function click(target) {
  let prevented = false;
  clickHandler({ target, preventDefault() { prevented = true; } });
  return prevented;
}

(async () => {
  // invoke: the message carries the key and the arguments; the answer settles the promise.
  replyFor = (m) => ({ ok: true, value: { echoed: m.args } });
  const v = await api.invoke("echo", { a: 1 });
  check(JSON.stringify(v) === '{"echoed":{"a":1}}', "resolved value");
  const first = JSON.parse(posted[0]);
  check(first.key === expectedKey && first.cmd === "echo" && first.args.a === 1, "message form");
  check(first.url === "app://localhost/index.html" && first.main === true, "sender in the message");

  replyFor = () => JSON.stringify({ ok: false, error: "Command x not found" });
  let rejected = null;
  await api.invoke("x").catch((e) => { rejected = e; });
  check(rejected === "Command x not found", "rejection value from a text reply");

  // Bytes payloads travel as Base64.
  replyFor = () => ({ ok: true, value: null });
  await api.invoke("bytes", new Uint8Array([0, 1, 255]));
  check(JSON.parse(posted[posted.length - 1]).bytes === "AAH/", "bytes as base64");

  // A page hook on toJSON never sees the key.
  let leaked = false;
  Object.prototype.toJSON = function () { if (this.key === expectedKey) leaked = true; return this; };
  await api.invoke("echo", { b: 2 });
  delete Object.prototype.toJSON;
  check(!leaked, "key hidden from toJSON hooks");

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
  const tick = () => new Promise((r) => setTimeout(r, 0));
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
  console.log("ALL OK");
})().catch((e) => { console.error("FAILED: " + e); process.exit(1); });
