// An own page in a subframe: it has the bridge, and every call it makes is refused.
const api = window.__TAVRO__;
const outcome = (p) => p.then(() => 'answered', (e) => String(e));
Promise.all([outcome(api.invoke('get_runtime_status')), outcome(api.invoke('plugin:app|name'))])
  .then(([own, service]) => parent.postMessage({ own, service }, '*'));
