// The world around the real core in browser tests: the fake LM Studio from
// tests/fakes, started from a script, and the saved model combination the
// composer needs before it starts a run.
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { repoRoot } from "./relay.mjs";

const fakeInference = process.env.KORVANE_FAKE_INFERENCE ?? path.join(repoRoot, "build/tests/fakes/korvane-fake-inference");

export class FakeServer {
  static async start(scriptFile) {
    const server = new FakeServer();
    server.child = spawn(fakeInference, ["--flavor", "lmstudio", "--port", "0", "--script", scriptFile], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const port = await new Promise((resolve, reject) => {
      server.child.once("error", reject);
      server.child.once("exit", (code) => reject(new Error(`the fake inference server ended (${code})`)));
      readline.createInterface({ input: server.child.stdout }).once("line", (line) => {
        const match = /^listening (\d+)$/.exec(line.trim());
        if (match) resolve(Number(match[1]));
        else reject(new Error(`the fake inference server said: ${line}`));
      });
    });
    server.url = `http://127.0.0.1:${port}`;
    return server;
  }

  async state() {
    const response = await fetch(`${this.url}/__fake/state`);
    return response.json();
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.kill("SIGTERM");
    await ended;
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
