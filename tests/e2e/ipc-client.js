// Stands in for the desktop shell's page bridge in browser tests: the same
// frozen window.__KORVANE_IPC__ (invoke, listen), carried over a WebSocket to
// the test relay instead of WebKit's script message handler. The relay serves
// it before the page's own scripts, as the shell injects its bridge.
(() => {
  const socket = new WebSocket(`ws://${location.host}/__korvane_ipc`);
  const outbox = [];
  const waiting = new Map();
  const handlers = new Map();
  let nextId = 1;

  const send = (message) => {
    const text = JSON.stringify(message);
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else outbox.push(text);
  };

  socket.addEventListener("open", () => {
    for (const text of outbox.splice(0)) socket.send(text);
  });

  socket.addEventListener("message", (message) => {
    const data = JSON.parse(message.data);
    if (data.kind === "result") {
      const call = waiting.get(data.id);
      if (!call) return;
      waiting.delete(data.id);
      if (data.ok) call.resolve(data.value);
      else call.reject(String(data.value));
    } else if (data.kind === "event") {
      const handler = handlers.get(data.handler);
      if (handler) handler({ event: data.event, id: data.eventId, payload: data.payload });
    }
  });

  socket.addEventListener("close", () => {
    for (const call of waiting.values()) call.reject("The test relay closed the connection.");
    waiting.clear();
  });

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      send({ kind: "invoke", id, command, args });
    });
  }

  async function listen(event, handler) {
    const callback = nextId++;
    handlers.set(callback, handler);
    const eventId = await invoke("plugin:event|listen", { event, handler: callback });
    return () => {
      handlers.delete(callback);
      invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
    };
  }

  Object.defineProperty(window, "__KORVANE_IPC__", {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
