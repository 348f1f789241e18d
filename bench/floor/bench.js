// Added to the shipped web client for the desktop benchmark, in the project and
// in the floor alike. The native side times every phase; the page only drives.
const api = window.__TAVRO__;
const mark = (what, extra = {}) => api.invoke("__bench", { what, ...extra });
const sequential = 2000;
const inFlight = 1000;

async function run() {
  await mark("ready");  // answered after the idle wait
  await mark("seq_begin");
  for (let i = 0; i < sequential; i++) await api.invoke("get_runtime_status");
  await mark("seq_end");
  await mark("flight_begin");
  const calls = [];
  for (let i = 0; i < inFlight; i++) calls.push(api.invoke("get_runtime_status"));
  await Promise.allSettled(calls);
  await mark("flight_end");
  await mark("fetch_begin");
  let ok = false;
  try {
    const response = await fetch("/bench/big.bin");
    const body = await response.arrayBuffer();
    ok = response.ok && body.byteLength === 10 * 1024 * 1024;
  } catch (e) {
    ok = false;
  }
  await mark("fetch_end", { ok });
  await mark("done");
}

run();
