// Makes a tray, a menu bar and (when the harness asks) a popup through the page API,
// and reports every menu event it receives.
(async function () {
  const api = window.__SHELL__;
  const report = (what) => api.invoke("report", what);
  try {
    await api.listen("menu-event", (e) => report({ kind: "menu", id: e.payload.id }));
    const pixels = [];
    for (let i = 0; i < 16; i++) pixels.push(200, 40, 40, 255);
    const [trayMenu] = await api.invoke("plugin:menu|new", {
      kind: "Menu",
      options: {
        items: [
          { id: "open", text: "Open deck" },
          { id: "mark", text: "Marked", checked: true },
          { kind: "Submenu", text: "More", items: [{ id: "deep", text: "Deep item" }] },
        ],
      },
    });
    const [, trayId] = await api.invoke("plugin:tray|new", {
      options: { id: "page-tray", tooltip: "Page tray", menu: [trayMenu, "Menu"],
                 icon: { rgba: pixels, width: 4, height: 4 } },
    });
    const [bar] = await api.invoke("plugin:menu|new", {
      kind: "Menu",
      options: { items: [{ kind: "Submenu", text: "Game",
                           items: [{ id: "bar-item", text: "Bar item", accelerator: "CmdOrCtrl+B" }] }] },
    });
    await api.invoke("plugin:menu|set_as_window_menu", { rid: bar });
    const mainTray = await api.invoke("plugin:tray|get_by_id", { id: "main-tray" });
    let refused = "";
    try {
      await api.invoke("plugin:tray|set_tooltip", { rid: mainTray[0], tooltip: "taken" });
    } catch (e) {
      refused = e;
    }
    await report({ kind: "ready", trayId, refused });
    await api.invoke("wait_popup");
    const [popup] = await api.invoke("plugin:menu|new", {
      kind: "Menu", options: { items: [{ id: "popup-item", text: "Popup item" }] },
    });
    await api.invoke("plugin:menu|popup", { rid: popup, at: { x: 60, y: 80 } });
    await report({ kind: "popped" });
  } catch (e) {
    report({ kind: "error", why: String(e) });
  }
})();
