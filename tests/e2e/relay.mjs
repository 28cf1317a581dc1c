// The test relay: plays the desktop shell for the web interface in a browser.
// It serves the built page with a bridge script that speaks WebSocket, runs
// the real korvane-core as the shell would (one command line in, one trimmed
// output line out as "korvane://core-message", standard error as
// "korvane://core-log", the end as "korvane://core-exit"), and answers the
// plugin commands the page uses in a way a test can steer: the folder picker
// answers the folder the test set, confirmations answer `confirmAnswer`.
// A test may also hand it a stand-in for core commands it scripts instead of
// the core: a table from command name to a function of the payload whose
// result (or thrown error) becomes the response; `relay.coreEvent` then
// sends events as the core would. The table may hold only commands the core
// serves (the page's own list says which); every other command goes to the
// real core, which refuses a name it does not have, and
// `relay.unsupported()` names every command refused so.
//
//   node tests/e2e/relay.mjs [--port N] [--dist DIR] [--core PATH]
// serves the page for a person to look at in any browser.
import { spawn } from "node:child_process";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { checkStandIn } from "./page-commands.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
// The relay's packages come from the interface's own locked install.
export const uiRequire = createRequire(path.join(repoRoot, "desktop/ui/package.json"));
const { WebSocketServer } = uiRequire("ws");

// Debian's chromium, headless, with a profile of its own and the window size
// the screenshots are taken at (`viewport` and `colorScheme` replace the
// page's defaults). Resolves to the context and its first page.
// The first-launch guide counts as seen unless `firstLaunch` is set: only the
// tests of the guide meet it.
export async function launchBrowser(
  profileFolder,
  { viewport = { width: 1440, height: 960 }, colorScheme = "dark", firstLaunch = false } = {},
) {
  const { chromium } = uiRequire("playwright-core");
  const context = await chromium.launchPersistentContext(profileFolder, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport,
    colorScheme,
  });
  if (!firstLaunch) await context.addInitScript(() => window.localStorage.setItem("korvane-first-launch-seen", "1"));
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => console.error("page error:", error));
  return { context, page };
}

// The page's stylesheet as one text, its parts inlined in the order its entry
// imports them, for the tests that draw views without the built page.
export function pageStylesheet() {
  const { outputFiles } = uiRequire("esbuild").buildSync({
    entryPoints: [path.join(repoRoot, "desktop/ui/src/styles/app.css")],
    bundle: true,
    write: false,
    logLevel: "warning",
  });
  return outputFiles[0].text;
}

const LINE_LIMIT = 2_097_152;
const STOP_GRACE_MS = 1_000;
export const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

// The file of the built page at `pathname` ("/" is the page itself); a path
// that leads outside the page's folder is refused.
export function pageFile(root, pathname) {
  const file = path.resolve(root, `.${pathname === "/" ? "/index.html" : decodeURIComponent(pathname)}`);
  if (!file.startsWith(root + path.sep)) throw new Error("outside the page");
  return file;
}

// The plugin commands the page may call and the relay's answers to them.
const PLUGIN_ANSWERS = {
  "plugin:notification|is_permission_granted": () => true,
  "plugin:notification|request_permission": () => "granted",
  "plugin:updater|check": () => null,
  "plugin:updater|download_and_install": () => null,
  "plugin:resources|close": () => null,
};

function parse(line) {
  try {
    return JSON.parse(line);
  } catch {
    return undefined;
  }
}

class CoreProcess {
  constructor(binary, args, env, emit) {
    this.exited = false;
    // In the root folder, as the shell starts it.
    this.child = spawn(binary, args, { env, cwd: "/", stdio: ["pipe", "pipe", "pipe"] });
    this.started = new Promise((resolve, reject) => {
      this.child.once("spawn", resolve);
      this.child.once("error", reject);
    });
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const trimmed = line.trim();
      if (trimmed !== "") emit("core-message", trimmed);
    });
    readline.createInterface({ input: this.child.stderr }).on("line", (line) => emit("core-log", line));
    this.child.stdin.on("error", () => {});
    // "close" comes after both output streams ended, so the exit follows the last line.
    this.child.once("close", (code, signal) => {
      this.exited = true;
      emit("core-exit", `core terminated: exit code ${code ?? "none"}, signal ${signal ?? "none"}`);
    });
    this.child.once("error", (error) => {
      if (this.exited) return;
      this.exited = true;
      emit("core-exit", error.message);
    });
  }

  write(line) {
    return new Promise((resolve, reject) => {
      if (this.exited || !this.child.stdin.writable) {
        reject("Broken pipe (os error 32)");
        return;
      }
      this.child.stdin.write(`${line}\n`, (error) => (error ? reject(error.message) : resolve(null)));
    });
  }

  async stop() {
    if (this.exited) return;
    const closed = new Promise((resolve) => this.child.once("close", resolve));
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), STOP_GRACE_MS);
    await closed;
    clearTimeout(timer);
  }
}

export async function startRelay({
  distDir = path.join(repoRoot, "desktop/ui/dist"),
  coreBinary = path.join(repoRoot, "build/korvane-core"),
  env = {},
  port = 0,
  standIn = {},
} = {}) {
  checkStandIn(standIn, "The relay's stand-in");
  const connections = new Set();
  let nextListener = 1;
  let core = null;

  const relay = {
    url: "",
    // What the page sent to the core, parsed, and what the core answered, by id.
    commands: [],
    responses: new Map(),
    // Every invocation of the page, in order.
    invocations: [],
    // The core's standard-error lines, the latest first to go when many.
    coreLog: [],
    // The core's events, parsed, the oldest first to go when many.
    events: [],
    folder: null,
    confirmAnswer: true,
    appExited: false,

    get core() {
      return core;
    },

    commandNames() {
      return relay.commands.map((command) => command.command);
    },

    responseTo(command) {
      return relay.responses.get(command.id);
    },

    // The commands the core refused as names it does not have.
    unsupported() {
      return relay.commands
        .filter((command) => String(relay.responseTo(command)?.error?.message ?? "").startsWith("Unsupported desktop command"))
        .map((command) => command.command);
    },

    // An event line as the core writes it.
    coreEvent(event, data = {}) {
      emit("core-message", JSON.stringify({ protocol: 1, type: "event", event, data }));
    },

    // Ends the held core as if it crashed; the page sees "korvane://core-exit".
    async killCore() {
      await core?.stop();
    },

    async waitFor(predicate, what, timeoutMs = 30_000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const value = predicate();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`Gave up waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 25));
      }
    },

    async close() {
      for (const socket of connections) socket.terminate();
      await core?.stop();
      core = null;
      sockets.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };

  const emit = (name, payload) => {
    if (name === "core-log") {
      relay.coreLog.push(payload);
      if (relay.coreLog.length > 2000) relay.coreLog.shift();
    }
    if (name === "core-message") {
      const message = parse(payload);
      if (message && message.type === "response") relay.responses.set(message.id, message);
      if (message && message.type === "event") {
        relay.events.push(message);
        if (relay.events.length > 2000) relay.events.shift();
      }
    }
    const event = `korvane://${name}`;
    for (const socket of connections) {
      for (const [listener, subscribed] of socket.listeners) {
        if (subscribed !== event) continue;
        socket.send(JSON.stringify({ kind: "event", handler: socket.handlers.get(listener), event, eventId: listener, payload }));
      }
    }
  };

  const coreEnv = { ...process.env, ...env, LANG: "C.UTF-8", LC_ALL: "C.UTF-8", PYTHONIOENCODING: "utf-8" };
  async function spawnCore(demo) {
    const started = new CoreProcess(coreBinary, demo ? ["--demo"] : [], coreEnv, emit);
    await started.started;
    return started;
  }

  function answerFrom(table, command) {
    Promise.resolve()
      .then(() => table[command.command](command.payload ?? {}, relay))
      .then(
        (data) => ({ protocol: 1, id: command.id, type: "response", ok: true, ...(data === undefined || data === null ? {} : { data }) }),
        (error) => ({
          protocol: 1,
          id: command.id,
          type: "response",
          ok: false,
          error: { code: "core_error", message: error instanceof Error ? error.message : String(error), retryable: false, detail: {} },
        }),
      )
      .then((response) => emit("core-message", JSON.stringify(response)));
  }

  // The shell's own commands and the plugin commands, as the shell answers them.
  async function answer(socket, command, args) {
    switch (command) {
      case "start_core":
        if (!core) core = await spawnCore(args.demo === true);
        return null;
      case "restart_core": {
        const old = core;
        core = null;
        void old?.stop();
        core = await spawnCore(args.demo === true);
        return null;
      }
      case "send_core": {
        const line = String(args.line ?? "");
        if (Buffer.byteLength(line) > LINE_LIMIT) throw "Desktop command exceeds the 2 MiB IPC limit";
        if (!core) throw "Korvane core is not running";
        const command = parse(line) ?? { raw: line };
        relay.commands.push(command);
        if (Object.hasOwn(standIn, command.command)) {
          answerFrom(standIn, command);
          return null;
        }
        return core.write(line);
      }
      case "exit_app":
        relay.appExited = true;
        await core?.stop();
        core = null;
        return null;
      case "reveal_korvane_path":
        return null;
      case "updater_configured":
        return false;
      case "plugin:event|listen": {
        const listener = nextListener++;
        socket.listeners.set(listener, String(args.event));
        socket.handlers.set(listener, args.handler);
        return listener;
      }
      case "plugin:event|unlisten":
        socket.listeners.delete(args.eventId);
        socket.handlers.delete(args.eventId);
        return null;
      case "plugin:dialog|open":
        return relay.folder;
      case "plugin:dialog|message":
        return relay.confirmAnswer;
      case "plugin:notification|notify":
      case "plugin:window|start_dragging":
        return null;
      default:
        if (command in PLUGIN_ANSWERS) return PLUGIN_ANSWERS[command](args);
        throw `Command ${command} not allowed by the capability.`;
    }
  }

  const root = path.resolve(distDir);
  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? "/", "http://relay");
    try {
      if (url.pathname === "/__korvane_ipc.js") {
        response.writeHead(200, { "content-type": MIME[".js"] });
        response.end(await readFile(path.join(here, "ipc-client.js")));
        return;
      }
      const file = pageFile(root, url.pathname);
      let body = await readFile(file);
      if (path.basename(file) === "index.html") {
        body = Buffer.from(body.toString("utf8").replace("<head>", '<head><script src="/__korvane_ipc.js"></script>'));
      }
      response.writeHead(200, { "content-type": MIME[path.extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });

  const sockets = new WebSocketServer({ server, path: "/__korvane_ipc" });
  sockets.on("connection", (socket) => {
    socket.listeners = new Map();
    socket.handlers = new Map();
    connections.add(socket);
    socket.on("close", () => connections.delete(socket));
    socket.on("message", async (data) => {
      const message = parse(String(data));
      if (!message || message.kind !== "invoke") return;
      relay.invocations.push({ command: message.command, args: message.args ?? {} });
      let reply;
      try {
        reply = { kind: "result", id: message.id, ok: true, value: (await answer(socket, message.command, message.args ?? {})) ?? null };
      } catch (error) {
        reply = { kind: "result", id: message.id, ok: false, value: error instanceof Error ? error.message : String(error) };
      }
      if (socket.readyState === socket.OPEN) socket.send(JSON.stringify(reply));
    });
  });

  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  relay.url = `http://127.0.0.1:${server.address().port}/`;
  return relay;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const option = (name, fallback) => {
    const index = process.argv.indexOf(name);
    return index > 0 ? process.argv[index + 1] : fallback;
  };
  const relay = await startRelay({
    port: Number(option("--port", "1421")),
    distDir: option("--dist", undefined),
    coreBinary: option("--core", undefined),
  });
  console.log(`Korvane test relay serving ${relay.url}`);
  const stop = () => relay.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
