// The page side of the bridge, injected into the page's main frame before any
// of its own scripts. The token in its closure is what the shell checks on
// every call, so only this script, in the main frame of the page's own
// origin, can reach the shell.
#include "desktop/src/lib/framework/internal.hpp"

namespace korvane::shell::framework {
namespace {

constexpr std::string_view kScript = R"JS(
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!channel || window.__KORVANE_IPC__) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  const handlers = new Map();  // event name -> Map(local id -> {handler, eventId})
  let nextCall = 1;
  let nextHandler = 1;

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        post(stringify({ token, id, command: String(command), args: args === undefined ? {} : args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  async function listen(event, handler) {
    const local = nextHandler++;
    const entry = { handler, eventId: local };
    let group = handlers.get(event);
    if (!group) handlers.set(event, (group = new Map()));
    group.set(local, entry);
    try {
      entry.eventId = await invoke("plugin:event|listen", { event, handler: local });
    } catch (error) {
      group.delete(local);
      throw error;
    }
    return () => {
      if (!group.delete(local)) return;
      invoke("plugin:event|unlisten", { event, eventId: entry.eventId }).catch(() => {});
    };
  }

  function __deliver(event, payloadJson) {
    const group = handlers.get(event);
    if (!group) return;
    const payload = parse(payloadJson);
    for (const entry of Array.from(group.values())) {
      try {
        entry.handler({ event, id: entry.eventId, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  function __resolve(id, ok, valueJson) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const value = parse(valueJson);
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  Object.defineProperty(window, "__KORVANE_IPC__", {
    value: Object.freeze({ invoke, listen, __deliver, __resolve }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script = "(() => {\n  const token = \"";
  script += token;
  script += "\";";
  script += kScript;
  return script;
}

}  // namespace korvane::shell::framework
