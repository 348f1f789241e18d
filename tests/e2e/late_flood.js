// Added to the shipped web client for the late-replies test: sends a flood of
// task commands whose answers the test's proxy holds and then lets go together,
// and reports through the tray's tooltip how many calls got an answer (a value
// or an error text).
const api = window.__TAVRO__;
const count = 5000;
let done = 0;
let answered = 0;
for (let i = 0; i < count; i++) {
  api
    .invoke("fetch_all_tools")
    .then(
      () => answered++,
      (error) => (typeof error === "string" && error.length > 0 ? answered++ : 0),
    )
    .finally(() => {
      if (++done < count) return;
      api.invoke("update_tray_status", {
        status: `answered ${answered} of ${count}`,
        progress: 100,
        heartbeats: 0,
      });
    });
}
