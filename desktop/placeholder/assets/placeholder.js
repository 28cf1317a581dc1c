// Stands in for the interface until desktop/ui is built: shows whether the
// core answers and closes the window when asked.
const ipc = window.__KORVANE_IPC__;
const core = document.getElementById("core");
const close = document.getElementById("close");

if (!ipc) {
  core.textContent = "no desktop shell";
} else {
  document.querySelector("[data-drag-region]").addEventListener("mousedown", (event) => {
    if (event.button === 0) ipc.invoke("plugin:window|start_dragging", { label: "main" }).catch(() => {});
  });
  ipc.listen("korvane://core-message", ({ payload }) => {
    const message = JSON.parse(payload);
    if (message.id === "placeholder-ping") {
      core.textContent = message.ok ? `korvane-core ${message.data.version} (pid ${message.data.pid})` : message.error.message;
    }
  });
  ipc.listen("korvane://core-exit", ({ payload }) => (core.textContent = `stopped: ${payload}`));
  ipc.listen("korvane://close-requested", () => (close.hidden = false));
  document.getElementById("close-cancel").addEventListener("click", () => (close.hidden = true));
  document.getElementById("close-confirm").addEventListener("click", () => ipc.invoke("exit_app"));
  ipc
    .invoke("start_core", { demo: false })
    .then(() => ipc.invoke("send_core", { line: JSON.stringify({ protocol: 1, id: "placeholder-ping", type: "command", command: "app.ping", payload: {} }) }))
    .catch((error) => (core.textContent = String(error)));
}
