// The world around the real core in browser tests: a scratch folder per
// machine, the project repository, the fake inference servers and the fake
// Hugging Face hub from tests/fakes started from a script, the coding agent
// (the project's scripted one or the pinned opencode), a saved model
// combination where a test starts from one, the relay that plays the shell
// around the core, and the page steps several tests share.
import { execFileSync, spawn } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { launchBrowser, repoRoot, startRelay } from "./relay.mjs";

export const fakeInference = process.env.KORVANE_FAKE_INFERENCE ?? path.join(repoRoot, "build/tests/fakes/korvane-fake-inference");
export const scriptedAgent = process.env.KORVANE_SCRIPTED_AGENT ?? path.join(repoRoot, "build/tests/runs/scripted-agent");

// Says in the machine-wide korvane.toml of `stateFolder` that its owner runs
// agents unconfined, as a user may.
export function runAgentsUnconfined(stateFolder) {
  mkdirSync(path.join(stateFolder, "environment"), { recursive: true });
  appendFileSync(path.join(stateFolder, "environment", "korvane.toml"), "\n[worker]\nunconfined = true\n");
}
export const fakeLms = process.env.KORVANE_FAKE_LMS ?? path.join(repoRoot, "build/tests/fakes/bin/lms");
const realAgent = process.env.KORVANE_OPENCODE_BIN || path.join(repoRoot, ".tools/opencode/opencode");
export const artifacts = process.env.KORVANE_ARTIFACTS ?? path.join(repoRoot, "artifacts");

// A fake that runs as a program of its own and says "listening <ports>" on
// its first line; SIGTERM ends it.
class FakeProgram {
  // Starts `program` and resolves to the ports its first line names.
  async spawnListening(program, args, what) {
    this.child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] });
    return new Promise((resolve, reject) => {
      this.child.once("error", reject);
      this.child.once("exit", (code) => reject(new Error(`${what} ended (${code})`)));
      readline.createInterface({ input: this.child.stdout }).once("line", (line) => {
        const match = /^listening (\d+(?: \d+)*)$/.exec(line.trim());
        if (match) resolve(match[1].split(" ").map(Number));
        else reject(new Error(`${what} said: ${line}`));
      });
    });
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.kill("SIGTERM");
    await ended;
  }
}

export class FakeServer extends FakeProgram {
  // `port` 0 takes a free one; a server started again on the port of one that
  // stopped plays the same server coming back.
  static async start(scriptFile, listenPort = 0, flavor = "lmstudio") {
    const server = new FakeServer();
    const args = ["--flavor", flavor, "--port", String(listenPort), "--script", scriptFile];
    const [port] = await server.spawnListening(fakeInference, args, "the fake inference server");
    server.url = `http://127.0.0.1:${port}`;
    return server;
  }

  async state() {
    const response = await fetch(`${this.url}/__fake/state`);
    return response.json();
  }
}

// One saved combination "Local coder", active, in the machine-wide
// environment's registry under `stateFolder`, where the core looks it up
// when a project pins it.
export function saveModelCombination(stateFolder, id) {
  const now = new Date().toISOString();
  const registry = {
    version: 1,
    active_id: id,
    combinations: [
      {
        id,
        name: "Local coder",
        created_at: now,
        updated_at: now,
        fleet: { enabled: false, models: [] },
        capacity_profile: null,
        calibration_report: null,
        measured_at: null,
      },
    ],
  };
  const registryFile = path.join(stateFolder, "environment", ".korvane", "model-combinations.json");
  mkdirSync(path.dirname(registryFile), { recursive: true });
  writeFileSync(registryFile, `${JSON.stringify(registry, null, 2)}\n`);
}

// A planned task that writes src/<id>.txt.
export const moduleTask = (id) => ({
  id,
  title: `Create ${id}`,
  description: `Write src/${id}.txt.`,
  depends_on: [],
  acceptance_criteria: [`src/${id}.txt exists`],
  files_hint: [`src/${id}.txt`],
  risk: "low",
  complexity: "low",
  preferred_tier: "auto",
});

// The fake LM Studio with the one model "coder" loaded, fast, room for four
// at once, and a reviewer that approves every change.
export const CODER_SERVER = {
  models: [{ key: "coder" }],
  loaded: [{ model: "coder", identifier: "coder", parallel: 4 }],
  capacity: { tokens_per_second: 4000, stream_tokens_per_second: 2000, parallel: 4, ttft_seconds: 0.01 },
  chats: [{ match: "read-only code reviewer", replies: [JSON.stringify({ approved: true, reason: "It does what the task asks.", findings: [] })] }],
  default_reply: "Done.",
};

export const git = (folder, ...args) => execFileSync("git", args, { cwd: folder, encoding: "utf8" }).trim();

// A git repository on "main" with one commit: a README, a korvane.toml for
// LM Studio's "coder" whose project test is `testCommand`, and `files` (name
// to text).
export function makeProject(folder, testCommand = ["true"], files = {}) {
  mkdirSync(folder, { recursive: true });
  git(folder, "init", "-q", "-b", "main");
  writeFileSync(path.join(folder, "README.md"), "# Modules\n");
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(folder, name), text);
  writeFileSync(
    path.join(folder, "korvane.toml"),
    '[inference]\nbackend = "lmstudio"\n\n[lmstudio]\nmodel = "coder"\ntelemetry_poll_seconds = 0.25\n\n' +
      `[worker]\ntimeout_seconds = 300\n\n[project]\ntest_command = [${testCommand.map((word) => JSON.stringify(word)).join(", ")}]\n`,
  );
  git(folder, "add", "-A");
  git(folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "Start");
}

// The pinned opencode keeps its own state in `home`, and starts no npm
// install of its plugin package (which fails offline): the environment that
// says so.
function realAgentHome(home) {
  for (const sub of ["config", "data", "cache", "state"]) mkdirSync(path.join(home, sub), { recursive: true });
  const plugin = path.join(home, "config", "opencode");
  mkdirSync(path.join(plugin, "node_modules"), { recursive: true });
  writeFileSync(path.join(plugin, "package.json"), '{"dependencies":{"@opencode-ai/plugin":"*"}}');
  writeFileSync(
    path.join(plugin, "package-lock.json"),
    '{"lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}}',
  );
  return {
    KORVANE_OPENCODE_EXECUTABLE: realAgent,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_STATE_HOME: path.join(home, "state"),
    OPENCODE_DISABLE_MODELS_FETCH: "1",
    OPENCODE_DISABLE_AUTOUPDATE: "1",
    OPENCODE_CONFIG_CONTENT: "{}",
  };
}

// One machine's world. The scratch folder (with a home and the state folder)
// exists from construction, so that a test's scripts can name paths in it;
// `start` brings up the fakes and the core, `close` ends everything (the
// core's log kept in the scratch folder) and removes the folder unless
// KORVANE_E2E_KEEP is set.
export class FakeWorld {
  constructor(name) {
    this.scratch = mkdtempSync(path.join(tmpdir(), `korvane-e2e-${name}-`));
    this.stateFolder = path.join(this.scratch, "state");
    this.home = path.join(this.scratch, "home");
    this.flavor = "lmstudio";
    this.server = null;
    this.hub = null;
    this.relay = null;
    this.context = null;
    mkdirSync(artifacts, { recursive: true });
    mkdirSync(this.home);
  }

  // The machine-wide environment's registry of saved combinations.
  get registryFile() {
    return path.join(this.stateFolder, "environment", ".korvane", "model-combinations.json");
  }

  // Starts the fake server of `flavor` from `serverScript` (a function of the
  // world gives a script that names its folders), the fake hub with `hub`,
  // and the relay with the real core pointed at them. The coding agent is
  // the project's scripted one reading `agentScript`, or with `realAgent` the
  // pinned opencode. `combinationId` saves a combination beforehand; without
  // it the environment starts empty. `env` (or a function of the started
  // world) is laid over the core's environment last.
  async start({
    serverScript = CODER_SERVER,
    flavor = "lmstudio",
    agentScript,
    realAgent = false,
    combinationId,
    hub = false,
    env = {},
    standIn = {},
  } = {}) {
    if (combinationId) saveModelCombination(this.stateFolder, combinationId);
    this.flavor = flavor;
    this.writeServerScript(typeof serverScript === "function" ? serverScript(this) : serverScript);
    await this.startServer();
    if (hub) this.hub = await FakeHub.start();
    const agent = {};
    if (agentScript) {
      writeFileSync(path.join(this.scratch, "agent.json"), JSON.stringify(agentScript));
      Object.assign(agent, { KORVANE_OPENCODE_EXECUTABLE: scriptedAgent, SCRIPTED_AGENT_SCRIPT: path.join(this.scratch, "agent.json") });
      // The scripted agent reads its script beside the project, where a
      // confined agent sees nothing: this machine's owner runs agents
      // unconfined, in the machine-wide korvane.toml.
      runAgentsUnconfined(this.stateFolder);
    }
    if (realAgent) Object.assign(agent, realAgentHome(this.home));
    this.relay = await startRelay({
      distDir: process.env.KORVANE_UI_DIST,
      coreBinary: process.env.KORVANE_CORE_BINARY,
      env: {
        HOME: this.home,
        KORVANE_STATE_DIR: this.stateFolder,
        KORVANE_LMS_EXECUTABLE: fakeLms,
        KORVANE_FAKE_INFERENCE_URL: this.server.url,
        ...(flavor === "lmstudio" ? { KORVANE_LMSTUDIO_BASE_URL: this.server.url } : {}),
        ...(this.hub ? { KORVANE_HUGGINGFACE_ENDPOINT: this.hub.url } : {}),
        ...agent,
        ...(typeof env === "function" ? env(this) : env),
      },
      standIn,
    });
    return this.relay;
  }

  // The fake server from the written script; on the `port` of one that
  // stopped, the same server coming back.
  async startServer(port = 0) {
    this.server = await FakeServer.start(path.join(this.scratch, "server.json"), port, this.flavor);
    return this.server;
  }

  // The script the server starts from next time.
  writeServerScript(script) {
    writeFileSync(path.join(this.scratch, "server.json"), JSON.stringify(script));
  }

  // Posts `body` to one of the fake server's own routes (/__fake/…).
  async admin(route, body) {
    const response = await fetch(`${this.server.url}${route}`, { method: "POST", body: JSON.stringify(body) });
    if (!response.ok) throw new Error(`the fake server refused ${route}: ${await response.text()}`);
  }

  async launchBrowser(options) {
    const launched = await launchBrowser(path.join(this.scratch, "browser"), options);
    this.context = launched.context;
    return launched;
  }

  async close() {
    if (this.relay) writeFileSync(path.join(this.scratch, "core.log"), this.relay.coreLog.join("\n"));
    await this.context?.close();
    await this.relay?.close();
    await this.server?.stop();
    await this.hub?.stop();
    if (process.env.KORVANE_E2E_KEEP) console.log(`kept ${this.scratch}`);
    else rmSync(this.scratch, { recursive: true, force: true });
  }
}

const fakeHubProgram = process.env.KORVANE_FAKE_HUB ?? path.join(repoRoot, "build/tests/fakes/korvane-fake-hub");

// The fake Hugging Face hub (tests/fakes/fake_hub_main.cpp): `url` is the
// hub the core downloads from; the control adds repositories, changes how a
// file is answered and gives the hub's own log of the requests it served.
export class FakeHub extends FakeProgram {
  static async start() {
    const hub = new FakeHub();
    const [port, control] = await hub.spawnListening(fakeHubProgram, [], "the fake hub");
    hub.url = `http://127.0.0.1:${port}`;
    hub.control = `http://127.0.0.1:${control}`;
    return hub;
  }

  async post(what, body) {
    const response = await fetch(`${this.control}/${what}`, { method: "POST", body: JSON.stringify(body) });
    if (!response.ok) throw new Error(`the fake hub refused ${what}: ${await response.text()}`);
  }

  // files: [{ path, size, seed?, lfs? }]
  addRepository(repo, files) {
    return this.post("repository", { repo, files });
  }

  // behaviour: ignore_range, cut_after, trickle_after, corrupt, status,
  // chunk_bytes, chunk_delay_ms; none of them answers plainly.
  setBehaviour(repo, file, behaviour = {}) {
    return this.post("behaviour", { repo, path: file, ...behaviour });
  }

  // seq, method, path, range, status, bytes_sent, complete, client_closed
  async requests() {
    const response = await fetch(`${this.control}/requests`);
    return response.json();
  }
}

// Runs `action`; on a failure it prints the core's last log lines and the
// banner, and saves a screenshot named `screenshot`, before passing the
// failure on: the core's own account is the first thing to read.
export async function explainedStep(what, action, { relay, page, screenshot }) {
  try {
    return await action();
  } catch (error) {
    console.error(`while ${what}; the core's last log lines:\n${relay.coreLog.slice(-40).join("\n")}`);
    const banner = await page.getByRole("alert").allInnerTexts().catch(() => []);
    if (banner.length > 0) console.error(`banner: ${banner.join(" | ")}`);
    await page.screenshot({ path: path.join(artifacts, screenshot) }).catch(() => {});
    throw error;
  }
}

// A screenshot under artifacts/ once the page has drawn its last change.
export async function screenshot(page, name, options = {}) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.screenshot({ path: path.join(artifacts, name), ...options });
}

// The composer's run options set to a fixed number of agents at once.
export async function runWithFixedAgents(page, count) {
  await page.locator(".composer .chip").click();
  const options = page.getByRole("dialog", { name: "Run options" });
  await options.getByRole("radio", { name: /^Fixed/ }).check();
  await options.getByLabel("Maximum agents").fill(String(count));
  await page.locator(".composer .chip", { hasText: `Fixed · ${count}` }).click();
  await options.waitFor({ state: "detached" });
}

// In the open Model combinations tab: a new combination named `name` with
// `model` as its Primary, saved; resolves once the automatic quick
// calibration that follows a load of the whole set has finished.
export async function makeCombination(page, relay, model, name) {
  await page.getByRole("button", { name: "New combination" }).click();
  const chooser = page.getByRole("dialog", { name: "New model combination" });
  await chooser.getByRole("button", { name: `Use ${model} as Primary` }).click();
  await chooser.getByRole("textbox", { name: "Combination name" }).fill(name);
  await chooser.getByRole("button", { name: "Save combination" }).click();
  await chooser.waitFor({ state: "detached" });
  await relay.waitFor(
    () =>
      relay.invocations.some(
        (call) => call.command === "plugin:notification|notify" && call.args.options?.body === "Quick calibration finished successfully.",
      ),
    "the combination's measurement",
    120_000,
  );
}
