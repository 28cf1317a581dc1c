// The world around the real core in browser tests: a scratch folder per test
// file, the project repository, the fake inference servers and the fake
// Hugging Face hub from tests/fakes started from a script, the project's
// scripted agent, the saved model combination the composer needs before it
// starts a run, and the relay that plays the shell around the core.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { launchBrowser, repoRoot, startRelay } from "./relay.mjs";

const fakeInference = process.env.KORVANE_FAKE_INFERENCE ?? path.join(repoRoot, "build/tests/fakes/korvane-fake-inference");
const scriptedAgent = process.env.KORVANE_SCRIPTED_AGENT ?? path.join(repoRoot, "build/tests/runs/scripted-agent");
const fakeLms = process.env.KORVANE_FAKE_LMS ?? path.join(repoRoot, "build/tests/fakes/bin/lms");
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

// A git repository on "main" with one commit: a README and a korvane.toml for
// LM Studio's "coder" whose project test is `testCommand`.
export function makeProject(folder, testCommand = ["true"]) {
  mkdirSync(folder, { recursive: true });
  git(folder, "init", "-q", "-b", "main");
  writeFileSync(path.join(folder, "README.md"), "# Modules\n");
  writeFileSync(
    path.join(folder, "korvane.toml"),
    '[inference]\nbackend = "lmstudio"\n\n[lmstudio]\nmodel = "coder"\ntelemetry_poll_seconds = 0.25\n\n' +
      `[worker]\ntimeout_seconds = 300\n\n[project]\ntest_command = [${testCommand.map((word) => JSON.stringify(word)).join(", ")}]\n`,
  );
  git(folder, "add", "-A");
  git(folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "Start");
}

// One test file's world. The scratch folder (with a home and the state
// folder) exists from construction, so that the file's scripts can name
// paths in it; `start` brings up the server and the core, `close` ends
// everything and removes the folder unless KORVANE_E2E_KEEP is set.
export class FakeWorld {
  constructor(name) {
    this.scratch = mkdtempSync(path.join(tmpdir(), `korvane-e2e-${name}-`));
    this.stateFolder = path.join(this.scratch, "state");
    this.server = null;
    this.relay = null;
    this.context = null;
    mkdirSync(artifacts, { recursive: true });
    mkdirSync(path.join(this.scratch, "home"));
  }

  // Saves the combination `combinationId`, writes the two scripts, starts the
  // fake LM Studio and the relay with the real core pointed at both.
  async start({ agentScript, combinationId, serverScript = CODER_SERVER, standIn = {} }) {
    saveModelCombination(this.stateFolder, combinationId);
    writeFileSync(path.join(this.scratch, "server.json"), JSON.stringify(serverScript));
    writeFileSync(path.join(this.scratch, "agent.json"), JSON.stringify(agentScript));
    await this.startServer();
    this.relay = await startRelay({
      distDir: process.env.KORVANE_UI_DIST,
      coreBinary: process.env.KORVANE_CORE_BINARY,
      env: {
        HOME: path.join(this.scratch, "home"),
        KORVANE_STATE_DIR: this.stateFolder,
        KORVANE_OPENCODE_EXECUTABLE: scriptedAgent,
        SCRIPTED_AGENT_SCRIPT: path.join(this.scratch, "agent.json"),
        KORVANE_LMS_EXECUTABLE: fakeLms,
        KORVANE_LMSTUDIO_BASE_URL: this.server.url,
        KORVANE_FAKE_INFERENCE_URL: this.server.url,
      },
      standIn,
    });
    return this.relay;
  }

  // The fake LM Studio from the written script; on the `port` of one that
  // stopped, the same server coming back.
  async startServer(port = 0) {
    this.server = await FakeServer.start(path.join(this.scratch, "server.json"), port);
    return this.server;
  }

  async launchBrowser(options) {
    const launched = await launchBrowser(path.join(this.scratch, "browser"), options);
    this.context = launched.context;
    return launched;
  }

  async close() {
    await this.context?.close();
    await this.relay?.close();
    await this.server?.stop();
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
