// The world around the real core in browser tests: the fake inference
// servers from tests/fakes, started from a script, the fake Hugging Face
// hub, and the saved model combination the composer needs before it starts
// a run.
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { repoRoot } from "./relay.mjs";

const fakeInference = process.env.KORVANE_FAKE_INFERENCE ?? path.join(repoRoot, "build/tests/fakes/korvane-fake-inference");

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
