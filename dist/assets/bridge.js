// The only module that knows how the shell exposes itself to the page: its bridge
// script installs window.__TAVRO__ before any page script runs.

function shell() {
  const api = window.__TAVRO__;
  if (!api) throw new Error("the shell bridge is not available");
  return api;
}

// invoke(cmd, args) -> Promise of the command's answer; rejects with its error text.
export function invoke(cmd, args = {}) {
  try {
    return shell().invoke(cmd, args);
  } catch (error) {
    return Promise.reject(String(error.message ?? error));
  }
}

// listen(event, handler) -> Promise of a function that stops listening.
export function listen(event, handler) {
  try {
    return shell().listen(event, handler);
  } catch (error) {
    return Promise.reject(String(error.message ?? error));
  }
}

// The shell's save dialog: the chosen path, or null when the player cancels.
export function saveDialog(defaultPath) {
  return invoke("plugin:dialog|save", {
    title: "Export deck",
    defaultPath,
    filters: [{ name: "Deck", extensions: ["json"] }],
  });
}

export function errorText(error) {
  return typeof error === "string" ? error : String(error?.message ?? error);
}
