// The demo's stand-in core through the page's own client: its answers, the
// state its answers share, and the scripted run on the page's clock.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreClient, type CoreEvent } from "../lib/coreClient";
import type { Check, FleetStatus, RunState } from "../lib/protocol";
import { FakeShell } from "../test/fakeShell";
import { ANSWER_DELAY_MS, createDemoCore } from "./core";
import { BALANCED_ID, DEMO_RUN_ID, FAST_MODEL, PREVIOUS_RUN_ID, STRONG_MODEL, STRONG_ONLY_ID, demoPlan, demoRun } from "./data";
import { ABORTED, RAISED_TARGET, STEP_MS, TARGET_REASON, playScriptedRun } from "./run";

let shell: FakeShell;
let client: CoreClient;
let events: CoreEvent[];

beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell();
  client = new CoreClient({ shell, demo: true, demoCore: createDemoCore() });
  events = [];
  client.onEvent((event) => events.push(event));
});

afterEach(() => {
  client.dispose();
  vi.useRealTimers();
});

// Sends a command and lets the page's clock run until it is answered.
async function call<T = unknown>(command: string, payload: Record<string, unknown> = {}): Promise<T> {
  const answer = client.command<T>(command as never, payload);
  await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS);
  return answer;
}

async function failure(command: string, payload: Record<string, unknown> = {}): Promise<string> {
  const answer = client.command(command as never, payload).then(
    () => "answered",
    (error: Error) => error.message,
  );
  await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS);
  return answer;
}

const names = (checks: Check[]) => checks.map((check) => check.name);

describe("demo answers", () => {
  it("come after the demo's delay, never from the shell", async () => {
    let answered = false;
    const ping = client.command("app.ping").then((value) => {
      answered = true;
      return value;
    });
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS - 1);
    expect(answered).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await ping).toMatchObject({ protocol: 1, version: "0.8.10", demo: true });
    expect(shell.invocations).toEqual([]);
  });

  type Read = (answer: never) => unknown[];
  const rows: Array<[string, Record<string, unknown>, Read, unknown[]]> = [
    ["run.status", { run_id: PREVIOUS_RUN_ID }, (run: RunState) => [run.run_id, run.applied_branch, run.scheduler], [PREVIOUS_RUN_ID, "main", "fixed"]],
    ["run.status", { run_id: DEMO_RUN_ID }, (run: RunState) => [run.run_id, run.target_concurrency, run.parallel_limit], [DEMO_RUN_ID, 3, 5]],
    [
      "task.artifacts",
      { run_id: DEMO_RUN_ID, task_id: "docs" },
      (logs: Record<string, string>) => [logs.output.split("\n").length, logs.output.split("\n").at(-1), logs.stderr, logs.validation],
      [3, "Focused tests passed.", "", "1 passed in 0.42s"],
    ],
    ["setup.repair_safe", {}, (outcome: { messages: string[]; failures: string[] }) => [outcome.messages, outcome.failures], [["Configuration already matches the detected local stack."], []]],
    // A run no script plays is not executing: an abort changes nothing.
    ["run.abort", { run_id: DEMO_RUN_ID }, (aborted: Record<string, unknown>) => [aborted.changed, aborted.unloaded, aborted.models_kept_loaded], [false, [], true]],
    ["run.pause_admissions", { run_id: DEMO_RUN_ID }, (answer: Record<string, unknown>) => [answer.changed], [false]],
    ["project.inspect", { root: "/work/elsewhere/clinic" }, (project: Record<string, unknown>) => [project.path, project.name, project.git_branch], ["/work/elsewhere/clinic", "clinic", "main"]],
    ["project.inspect", { path: "/home/demo/projects/patient-portal" }, (project: Record<string, unknown>) => [project.name, project.git_status, project.has_config], ["patient-portal", "Clean", true]],
    ["project.create", { parent: "/home/demo/new", name: "clinic" }, (project: Record<string, unknown>) => [project.path, project.name, project.is_git], ["/home/demo/new/clinic", "clinic", true]],
    ["command.approval.resolve", { request_id: "r1", decision: "always" }, (resolved: Record<string, unknown>) => [resolved.decision, resolved.approved, resolved.remembered], ["always", true, true]],
    ["command.approval.resolve", { request_id: "r2", decision: "once" }, (resolved: Record<string, unknown>) => [resolved.decision, resolved.approved, resolved.remembered], ["once", true, false]],
    ["command.approval.resolve", { request_id: "r3", decision: "deny" }, (resolved: Record<string, unknown>) => [resolved.decision, resolved.approved, resolved.remembered], ["deny", false, false]],
    ["runs.list", {}, (runs: Array<Record<string, unknown>>) => runs.map((run) => [run.run_id, run.status, run.duration_seconds]), [[DEMO_RUN_ID, "RUNNING", null], [PREVIOUS_RUN_ID, "COMPLETED", 872]]],
    ["report.get", {}, (answer: Record<string, unknown>) => [answer.report], [null]],
    // It names the folder a calibration writes, and measures nothing.
    ["calibration.start", { quick: true }, (answer: Record<string, unknown>) => [typeof answer.directory], ["string"]],
    ["settings.get", {}, (settings: { worker: Record<string, unknown> }) => [settings.worker.default_scheduler, settings.worker.max_agents], ["adaptive", 8]],
  ];

  it.each(rows)("%s %j", async (command, payload, read, expected) => {
    expect(read((await call(command, payload)) as never)).toEqual(expected);
  });

  it("verifies the chain in five passing steps, named for the backend", async () => {
    const result = await call<{ success: boolean; duration_seconds: number; steps: Array<{ name: string; layer: string; success: boolean }> }>("smoke.start");
    expect(result.success).toBe(true);
    expect(result.duration_seconds).toBe(34.2);
    expect(result.steps.map((step) => [step.name, step.layer, step.success])).toEqual([
      ["Git executable", "Git", true],
      ["LM Studio server", "LM Studio", true],
      ["Direct model inference", "Model", true],
      ["OpenCode model catalog", "OpenCode", true],
      ["Final test suite", "Korvane", true],
    ]);
  });

  it.each(["fleet.calibration.start", "run.delete_metadata", "no.such.command"])("refuses %s with the demo's own sentence", async (command) => {
    expect(await failure(command)).toBe(`Demo command not implemented: ${command}`);
  });

  it("says why a control of a command it answers but does not carry out cannot act; the core carries out every one", () => {
    expect(client.declined("calibration.start")).toBe("Not in the demo: measuring needs a running inference server.");
    expect(client.declined("run.abort")).toBeNull();
    const normal = new CoreClient({ shell, demo: false });
    expect(normal.declined("calibration.start")).toBeNull();
  });

  it("holds the page's reads of what it never did: each task's logs once validated, and the chart of the combination in use", async () => {
    const logs = (task: string) => client.localAnswer<Record<string, unknown>>("task.artifacts", { run_id: DEMO_RUN_ID, task_id: task });
    expect(logs("foundation")).toMatchObject({ validation: "1 passed in 0.42s", changes: { added: 213, removed: 48 } });
    expect(String(logs("foundation")?.output).split("\n")).toEqual([expect.any(String), "Implemented: Set up the data schema", "Focused tests passed."]);
    for (const task of ["auth-api", "docs"]) expect(logs(task)).toEqual({ output: "", stderr: "", validation: "" });
    const start = () => client.localAnswer<{ report: { profile: { recommended_starting_concurrency: number } } }>("report.get")?.report.profile.recommended_starting_concurrency;
    expect(start()).toBe(4);
    await call("fleet.combination.select", { combination_id: STRONG_ONLY_ID });
    expect(start()).toBe(2);
    // Every other command is sent, and the core holds nothing.
    expect(client.localAnswer("run.status", { run_id: DEMO_RUN_ID })).toBeUndefined();
    expect(new CoreClient({ shell, demo: false }).localAnswer("report.get")).toBeUndefined();
  });

  it.each([
    ["run.status", "run-none"],
    ["run.start", "run-none"],
    ["run.apply", ""],
  ])("%s of a run it does not hold fails as the core does", async (command, runId) => {
    expect(await failure(command, runId ? { run_id: runId } : {})).toBe(`Run not found: ${runId}`);
  });
});

describe("the inference backend", () => {
  it.each([
    ["lmstudio", "http://127.0.0.1:1234", ["lms CLI", "LM Studio native API", "Loaded models", "OpenCode → LM Studio", "Loaded instances", "Capacity profile"]],
    ["ollama", "http://127.0.0.1:11434", ["Ollama native API", "Available models", "OpenCode → Ollama"]],
    ["llamacpp", "http://127.0.0.1:8080", ["llama.cpp native API", "Available models", "OpenCode → llama.cpp"]],
    ["vllm", "http://127.0.0.1:8000", ["vLLM native API", "Available models", "OpenCode → vLLM"]],
  ])("%s becomes the configuration and names the checks", async (backend, address, expectedNames) => {
    await call("inference.configure", { backend });
    const config = await call<{ backend: string; base_url: string; model: string | null }>("inference.config");
    expect(config).toMatchObject({ backend, base_url: address });
    expect(config.model).toBeTruthy();
    const checks = await call<Check[]>("doctor");
    expect(checks.every((check) => check.level === "PASS")).toBe(true);
    expect(names(checks)).toEqual(expect.arrayContaining(expectedNames));
    expect(checks).toHaveLength(backend === "lmstudio" ? 11 : 8);
    expect(new Set(checks.map((check) => check.stage))).toEqual(new Set(["System", "Runtime", "Model", "Project", "Optional"].slice(0, backend === "lmstudio" ? 5 : 4)));
    expect((await call<{ steps: Array<{ name: string }> }>("smoke.start")).steps[1].name).toBe(
      `${{ lmstudio: "LM Studio", ollama: "Ollama", llamacpp: "llama.cpp", vllm: "vLLM" }[backend]} server`,
    );
  });

  it("refuses any other backend and keeps the one it had", async () => {
    expect(await failure("inference.configure", { backend: "mlx" })).toBe("Unsupported inference backend");
    expect(await call("inference.config")).toEqual({ backend: "lmstudio", base_url: "http://127.0.0.1:1234", model: STRONG_MODEL });
  });

  it("starts, stops and restarts the server in the shared state", async () => {
    expect(await call("inference.server.status")).toEqual({ backend: "lmstudio", base_url: "http://127.0.0.1:1234", reachable: true, error: null });
    const stopped = await call<{ status: { reachable: boolean; error: string | null } }>("inference.server.stop");
    expect(stopped.status).toMatchObject({ reachable: false, error: "Connection refused" });
    expect(await call("inference.server.status")).toMatchObject({ reachable: false });
    // A stopped server answers nothing: the doctor finds it down, and no model is seen loaded.
    const checks = await call<Check[]>("doctor");
    expect(checks.filter((check) => check.level !== "PASS").map((check) => [check.name, check.level, check.detail])).toEqual([
      ["LM Studio server", "FAIL", "Connection refused"],
    ]);
    expect(names(checks)).not.toEqual(expect.arrayContaining(["LM Studio native API"]));
    expect((await call<FleetStatus>("fleet.status")).loaded_instances).toEqual([]);
    expect(await call("inference.health")).toMatchObject({ reachable: false, error: "Connection refused" });
    await call("inference.server.start");
    expect(names(await call<Check[]>("doctor"))).toContain("LM Studio native API");
    expect((await call<FleetStatus>("fleet.status")).loaded_instances).toHaveLength(3);
    for (const command of ["inference.server.start", "inference.server.restart"]) {
      await call("inference.server.stop");
      expect((await call<{ ok: boolean; status: { reachable: boolean } }>(command)).status.reachable).toBe(true);
    }
  });
});

describe("the shared fleet", () => {
  const fleet = () => call<FleetStatus>("fleet.status");
  const instanceIds = (status: FleetStatus) => (status.loaded_instances ?? []).map((instance) => instance.instance_id);

  it("starts with two saved combinations, the balanced one active, and three loaded instances", async () => {
    const status = await fleet();
    expect(status.active_combination_id).toBe(BALANCED_ID);
    expect(status.combinations?.map((combination) => [combination.name, combination.active, combination.recommended_starting_concurrency, combination.safe_max_concurrency])).toEqual([
      ["Balanced coding fleet", true, 4, 6],
      ["Strong model only", false, 2, 2],
    ]);
    expect(instanceIds(status).every((id) => id.startsWith("korvane-"))).toBe(true);
    expect(status.fast_pool).toHaveLength(2);
    expect(status.strong_pool).toHaveLength(1);
    expect(status.downloaded_models).toHaveLength(3);
    const rejected = (status.recommendation as { assessments: Array<{ eligible: boolean; max_context_length: number }> }).assessments.filter((entry) => !entry.eligible);
    expect(rejected.map((entry) => entry.max_context_length)).toEqual([32_768]);
  });

  it("selects a combination: its models configured, the dropped model's instances gone, the pools following", async () => {
    expect(await failure("fleet.combination.select", { combination_id: "nope" })).toBe("Unknown model combination: nope");
    const loadedByUser = await call<{ instance_id: string }>("model.load", { model: "meta-llama/llama-3.1-8b-instruct" });
    const answer = await call<{ loaded: boolean; load_error: string | null; unloaded: string[]; status: FleetStatus }>("fleet.combination.select", {
      combination_id: STRONG_ONLY_ID,
    });
    expect([answer.loaded, answer.load_error]).toEqual([false, null]);
    expect(answer.unloaded).toHaveLength(2);
    const status = await fleet();
    expect(status.configured_models?.map((row) => row.model)).toEqual([STRONG_MODEL]);
    expect(status.fast_pool?.map((instance) => instance.instance_id)).toEqual([loadedByUser.instance_id]);
    expect(status.strong_pool?.map((instance) => instance.model_key)).toEqual([STRONG_MODEL]);
    // A model the user loaded outside the fleet stays loaded.
    expect(instanceIds(status)).toContain(loadedByUser.instance_id);
    expect(status.active_combination_id).toBe(STRONG_ONLY_ID);
    expect(status.combinations?.filter((combination) => combination.active).map((combination) => combination.id)).toEqual([STRONG_ONLY_ID]);
  });

  it("saves, deletes and unloads combinations", async () => {
    const fleetDocument = { enabled: true, models: [{ name: "fast", model: FAST_MODEL, tier: "fast", roles: ["worker"], instances: 1, context_length: 65_536 }] };
    const saved = await call<{ combination: { id: string; name: string; capacity: string; active: boolean }; status: FleetStatus }>("fleet.combination.save", { fleet: fleetDocument });
    expect(saved.combination).toMatchObject({ id: expect.stringMatching(/^demo-\d{13}$/), name: "Saved combination", capacity: "missing", active: true });
    expect(saved.status.combinations?.filter((combination) => combination.active).map((combination) => combination.id)).toEqual([saved.combination.id]);

    const renamed = await call<{ combination: { name: string; capacity: string } }>("fleet.combination.save", { fleet: fleetDocument, combination_id: BALANCED_ID });
    expect(renamed.combination).toMatchObject({ name: "Balanced coding fleet", capacity: "current" });

    const unloaded = await call<{ unloaded: string[]; status: FleetStatus }>("fleet.combination.unload", { combination_id: BALANCED_ID });
    expect(unloaded.unloaded).toHaveLength(2);
    expect(instanceIds(unloaded.status)).toHaveLength(1);

    const deleted = await call<{ deleted: string; status: FleetStatus }>("fleet.combination.delete", { combination_id: BALANCED_ID });
    expect(deleted.deleted).toBe(BALANCED_ID);
    expect(deleted.status.active_combination_id).toBe(null);
    expect(deleted.status.combinations?.map((combination) => combination.id)).toEqual([STRONG_ONLY_ID, saved.combination.id]);
  });

  it("configures and resets the fleet", async () => {
    const configured = await call<{ unloaded: string[]; status: FleetStatus }>("fleet.configure", {
      fleet: { enabled: true, models: [{ name: "strong", model: STRONG_MODEL, tier: "strong", roles: ["planner", "worker", "reviewer"], instances: 1 }] },
    });
    expect(configured.unloaded).toEqual(["korvane-qwen2.5-coder-7b-1", "korvane-qwen2.5-coder-7b-2"]);
    const reset = await call<{ unloaded: string[]; status: FleetStatus }>("fleet.reset");
    expect(reset.unloaded).toEqual(["korvane-qwen3-coder-30b-1"]);
    expect([reset.status.configured_models, reset.status.loaded_instances, reset.status.fast_pool, reset.status.strong_pool, reset.status.active_combination_id]).toEqual([[], [], [], [], null]);
  });

  it("loads and unloads single instances with the context they were given", async () => {
    const first = await call<{ instance_id: string }>("model.load", { model: FAST_MODEL, context_length: 32_000.7 });
    expect(first.instance_id).toBe("qwen2.5-coder-7b-3");
    const plain = await call<{ instance_id: string; status: FleetStatus }>("model.load", { model: "someone/unknown-model" });
    const byId = (status: FleetStatus, id: string) => status.loaded_instances?.find((instance) => instance.instance_id === id);
    expect(byId(plain.status, first.instance_id)).toMatchObject({ context_length: 32_000, roles: ["worker"] });
    expect(byId(plain.status, "unknown-model-1")?.context_length).toBe(65_536);
    const unloaded = await call<{ status: FleetStatus }>("model.unload", { instance_id: first.instance_id });
    expect(byId(unloaded.status, first.instance_id)).toBeUndefined();
  });

  it("downloads a model once however often it is asked, reporting progress each time", async () => {
    for (const round of [1, 2]) {
      const answer = await call<{ status: FleetStatus }>("model.download", { model: "owner/new-model-GGUF" });
      const progress = events.filter((event) => event.event === "model.download.progress");
      expect(progress).toHaveLength(round);
      expect(progress.at(-1)?.data).toMatchObject({ model: "owner/new-model-GGUF", percent: 48, detail: "Downloading model files…" });
      const entries = answer.status.downloaded_models?.filter((entry) => entry.model_key === "owner/new-model-GGUF") ?? [];
      expect(entries.map((entry) => [entry.size_bytes, entry.max_context_length, entry.format])).toEqual([[5_000_000_000, 65_536, "gguf"]]);
    }
    expect(await call("model.download.cancel", { model: "owner/new-model-GGUF" })).toEqual({ cancelled: true, models: ["owner/new-model-GGUF"] });
    expect(await call("model.download.cancel")).toEqual({ cancelled: true, models: [] });
    const deleted = await call<{ status: FleetStatus }>("model.delete", { model: "owner/new-model-GGUF" });
    expect(deleted.status.downloaded_models?.map((entry) => entry.model_key)).not.toContain("owner/new-model-GGUF");
  });

  it("keeps the preferences it is given, booleans coerced, with no combination", async () => {
    const updated = await call("project.preferences.update", { auto_start_plans: 1, completion_action: "commit_and_push", stop_models_on_stop: "" });
    expect(updated).toEqual({
      completion_action: "commit_and_push",
      auto_start_plans: true,
      stop_models_on_finish: false,
      stop_models_on_stop: false,
      model_combination_id: null,
    });
    expect(await call("project.preferences.get")).toEqual(updated);
  });
});

describe("the scripted run", () => {
  const statusEvents = () => events.filter((event) => event.event === "task.status_changed");
  const statusesOf = (task: string) => statusEvents().filter((event) => event.data.task_id === task).map((event) => event.data.status);

  async function playToEnd(request: Promise<RunState>): Promise<RunState> {
    let final: RunState | null = null;
    void request.then((state) => {
      final = state;
    });
    // The script is finite: run its steps until its request settles.
    for (let step = 0; step < 200 && final === null; step += 1) await vi.advanceTimersByTimeAsync(STEP_MS);
    expect(final).not.toBeNull();
    return final!;
  }

  it("plays every task to merged, retries auth-api and raises the target to 3", async () => {
    const final = await playToEnd(client.command<RunState>("run.start", { run_id: DEMO_RUN_ID }));
    const names = events.map((event) => event.event);
    expect(names[0]).toBe("run.started");
    expect(names.at(-1)).toBe("run.completed");
    const started = events[0].data.state as RunState;
    expect(Object.values(started.tasks).map((task) => task.status)).toEqual(["ready", "pending", "pending", "pending", "pending"]);
    expect(started.target_concurrency).toBe(1);

    expect(statusesOf("foundation")).toEqual(["running", "validating", "reviewing", "merged"]);
    expect(statusesOf("auth-api")).toEqual(["ready", "running", "retrying", "running", "validating", "reviewing", "merged"]);
    const authActivity = events.filter((event) => event.event === "task.activity" && event.data.task_id === "auth-api").map((event) => [event.data.kind, event.data.title, event.data.detail]);
    expect(authActivity).toEqual([
      ["tool", "read", "src/schema.ts"],
      ["tool", "write", "src/auth.ts"],
      ["tool", "bash", "npm test"],
      ["error", "test failed", "1 failing assertion"],
      ["tool", "write", "corrected the assertion"],
    ]);

    // The target rises once, right after the second task merged.
    const target = names.indexOf("controller.target_changed");
    const authMerged = statusEvents().find((event) => event.data.task_id === "auth-api" && event.data.status === "merged")!;
    expect(target).toBeGreaterThan(events.indexOf(authMerged));
    expect(events[target].data).toMatchObject({ run_id: DEMO_RUN_ID, previous: 1, target: RAISED_TARGET, reason: TARGET_REASON });
    expect(names.filter((name) => name === "controller.target_changed")).toHaveLength(1);

    // Every status change is followed by the run's new state.
    for (const event of statusEvents()) {
      const next = events[events.indexOf(event) + 1];
      expect(next.event).toBe("run.updated");
      expect((next.data.state as RunState).tasks[String(event.data.task_id)].status).toBe(event.data.status);
    }
    const runningCounts = events.filter((event) => event.event === "run.updated").map((event) => event.data.running);
    expect(Math.max(...(runningCounts as number[]))).toBe(1);

    // Instances alternate fast and strong by plan position; merged tasks carry their stamps.
    const tasks = Object.values(final.tasks);
    expect(tasks.map((task) => task.assigned_instance)).toEqual([
      "korvane-qwen2.5-coder-7b-1",
      "korvane-qwen3-coder-30b-1",
      "korvane-qwen2.5-coder-7b-1",
      "korvane-qwen3-coder-30b-1",
      "korvane-qwen2.5-coder-7b-1",
    ]);
    expect(tasks.map((task) => [task.status, task.branch, task.summary, task.attempts])).toEqual(
      ["foundation", "auth-api", "appointments", "login-ui", "docs"].map((id) => ["merged", `korvane/task/${id}`, "Implemented and validated.", id === "auth-api" ? 2 : 1]),
    );
    expect(tasks.every((task) => task.ended_at && task.started_at)).toBe(true);
    // The retried task's time counts both of its attempts, not the second alone.
    const auth = final.tasks["auth-api"];
    const span = (Date.parse(String(auth.ended_at)) - Date.parse(String(auth.started_at))) / 1000;
    expect(auth.wall_seconds).toBeCloseTo(span - STEP_MS / 1000, 3);
    expect(final.target_concurrency).toBe(RAISED_TARGET);
    expect((events.at(-1)!.data.state as RunState).tasks).toEqual(final.tasks);
  });

  // The script as it plays alone, as (event, task, status) rows.
  async function wholeScript(): Promise<string[]> {
    const alone: CoreEvent[] = [];
    const run = playScriptedRun((event) => alone.push(event), demoRun(), { mode: "start" });
    let done = false;
    void run.finished.then(() => {
      done = true;
    });
    for (let step = 0; step < 200 && !done; step += 1) await vi.advanceTimersByTimeAsync(STEP_MS);
    return rowsOf(alone);
  }
  const rowsOf = (list: CoreEvent[]) => list.map((event) => [event.event, event.data.task_id ?? "", event.data.status ?? event.data.kind ?? ""].join(" "));

  it("restarts from the beginning when started again, and the first script falls silent", async () => {
    const script = await wholeScript();
    const first = client.command<RunState>("run.start", { run_id: DEMO_RUN_ID });
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS * 6);
    expect(statusesOf("foundation")).toContain("running");
    let firstEnded: RunState | null = null;
    void first.then((state) => {
      firstEnded = state;
    });

    const before = events.length;
    const second = client.command<RunState>("run.start", { run_id: DEMO_RUN_ID });
    await playToEnd(second);
    // The earlier request settled with the state its script had reached.
    expect(firstEnded).not.toBeNull();
    expect(Object.values(firstEnded!.tasks).some((task) => task.status !== "merged")).toBe(true);
    // After the restart exactly one whole script played, nothing of the first among it.
    expect(rowsOf(events.slice(before))).toEqual(script);
    expect(events.filter((event) => event.event === "run.completed")).toHaveLength(1);
  });

  it("resumes the run in progress where it stands, leaving the blocked task for a retry", async () => {
    const final = await playToEnd(client.command<RunState>("run.resume", { run_id: DEMO_RUN_ID, retry_failed: false }));
    // Nothing of what had ended plays again: the merged task, the blocked one.
    expect(statusesOf("foundation")).toEqual([]);
    expect(statusesOf("login-ui")).toEqual([]);
    // The running tasks go on from their step; the ready one is admitted.
    const authSteps = events.filter((event) => event.event === "task.activity" && event.data.task_id === "auth-api").map((event) => event.data.title);
    expect(authSteps).toEqual(["bash", "test failed", "write"]);
    expect(statusesOf("auth-api")).toEqual(["retrying", "running", "validating", "reviewing", "merged"]);
    expect(statusesOf("appointments")).toEqual(["validating", "reviewing", "merged"]);
    expect(statusesOf("docs")).toEqual(["running", "validating", "reviewing", "merged"]);
    expect(events.at(-1)?.event).toBe("run.failed");
    expect(Object.values(final.tasks).map((task) => task.status)).toEqual(["merged", "merged", "merged", "blocked", "merged"]);
    // The controller goes on from the target the run held.
    expect(events.find((event) => event.event === "controller.target_changed")?.data).toMatchObject({ previous: 3, target: 4 });
    const listed = await call<Array<Record<string, unknown>>>("runs.list");
    expect(listed.find((run) => run.run_id === DEMO_RUN_ID)).toMatchObject({ status: "PARTIAL", merged: 4, tasks: 5 });

    // A retry reopens the unfinished task alone and ends the run merged.
    const before = events.length;
    const retried = await playToEnd(client.command<RunState>("run.resume", { run_id: DEMO_RUN_ID, retry_failed: true }));
    expect(rowsOf(events.slice(before)).filter((row) => row.startsWith("task.status_changed"))).toEqual(
      ["ready", "running", "validating", "reviewing", "merged"].map((status) => `task.status_changed login-ui ${status}`),
    );
    expect(Object.values(retried.tasks).every((task) => task.status === "merged")).toBe(true);
    expect(events.at(-1)?.event).toBe("run.completed");
    const record = (await call<Array<Record<string, unknown>>>("runs.list")).find((run) => run.run_id === DEMO_RUN_ID);
    expect(record).toMatchObject({ status: "COMPLETED", merged: 5 });
    expect(record?.duration_seconds).toBeGreaterThan(0);
    // Applied, it carries a commit of its own, not the earlier run's.
    const applied = await call<{ commit: string }>("run.apply", { run_id: DEMO_RUN_ID });
    expect(applied.commit).toMatch(/^[0-9a-f]{40}$/);
    expect(applied.commit).not.toBe((await call<RunState>("run.status", { run_id: PREVIOUS_RUN_ID })).applied_commit);
    expect((await call<RunState>("run.status", { run_id: DEMO_RUN_ID })).applied_commit).toBe(applied.commit);
  });

  it("holds admissions while paused: the tasks in flight go on, no new one starts", async () => {
    const request = client.command<RunState>("run.start", { run_id: DEMO_RUN_ID });
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS);
    expect(statusesOf("foundation")).toEqual(["running"]);
    expect(await call("run.pause_admissions", { run_id: DEMO_RUN_ID })).toEqual({ changed: true });
    await vi.advanceTimersByTimeAsync(STEP_MS * 20);
    expect(statusesOf("foundation")).toEqual(["running", "validating", "reviewing", "merged"]);
    expect(statusesOf("auth-api")).toEqual([]);
    expect(await call("run.resume_admissions", { run_id: DEMO_RUN_ID })).toEqual({ changed: true });
    const final = await playToEnd(request);
    expect(Object.values(final.tasks).every((task) => task.status === "merged")).toBe(true);
    expect(await call("run.pause_admissions", { run_id: DEMO_RUN_ID })).toEqual({ changed: false });
  });

  it("stands still while the server is stopped, and goes on once it answers again", async () => {
    const request = client.command<RunState>("run.start", { run_id: DEMO_RUN_ID });
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS);
    await call("inference.server.stop");
    const before = events.length;
    await vi.advanceTimersByTimeAsync(STEP_MS * 10);
    expect(events.length).toBe(before);
    await call("inference.server.start");
    const final = await playToEnd(request);
    expect(Object.values(final.tasks).every((task) => task.status === "merged")).toBe(true);
  });

  it("aborts as the core does: what had not ended fails, what had stays, and the run ends", async () => {
    const request = client.command<RunState>("run.start", { run_id: DEMO_RUN_ID });
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS * 7);
    const aborted = await call<{ changed: boolean; unloaded: string[] }>("run.abort", { run_id: DEMO_RUN_ID });
    expect(aborted).toMatchObject({ changed: true, unloaded: [] });
    const final = await request;
    expect(events.at(-1)).toMatchObject({ event: "run.failed" });
    expect(Object.values(final.tasks).map((task) => [task.status, task.failure ?? null])).toEqual([
      ["merged", null],
      ["failed", ABORTED],
      ["failed", ABORTED],
      ["failed", ABORTED],
      ["failed", ABORTED],
    ]);
    const after = events.length;
    await vi.advanceTimersByTimeAsync(STEP_MS * 10);
    expect(events.length).toBe(after);
    expect((await call<RunState>("run.status", { run_id: DEMO_RUN_ID })).tasks["auth-api"].status).toBe("failed");
    expect((await call<{ changed: boolean }>("run.abort", { run_id: DEMO_RUN_ID })).changed).toBe(false);
  });

  it("makes a run of the plan it is given, with the scheduler asked for, and plays that plan", async () => {
    const plan = {
      goal: "Add reminders",
      tasks: [
        { ...demoPlan().tasks[0], id: "reminders", title: "Send reminders", files_hint: ["src/reminders.ts"] },
        { ...demoPlan().tasks[4], id: "notes", title: "Document reminders", depends_on: ["reminders"], files_hint: [] },
      ],
    };
    const created = await call<RunState>("run.create", { plan, mode: "serial", max_agents: 3 });
    expect(created.run_id).not.toBe(DEMO_RUN_ID);
    expect([created.goal, created.scheduler, created.starting_concurrency, created.user_ceiling]).toEqual(["Add reminders", "fixed", 1, 3]);
    expect(Object.entries(created.tasks).map(([id, task]) => [id, task.status])).toEqual([
      ["reminders", "ready"],
      ["notes", "pending"],
    ]);
    const final = await playToEnd(client.command<RunState>("run.start", { run_id: created.run_id }));
    expect(Object.keys(final.tasks)).toEqual(["reminders", "notes"]);
    expect(events.filter((event) => event.event === "task.activity").map((event) => `${event.data.task_id} ${event.data.title} ${event.data.detail}`)).toEqual([
      "reminders read src/reminders.ts",
      "reminders write src/reminders.ts",
      "reminders bash npm test",
      "notes read README.md",
      "notes write README.md",
      "notes bash npm test",
    ]);
    const listed = await call<Array<Record<string, unknown>>>("runs.list");
    expect(listed.map((run) => [run.run_id, run.status])).toEqual([
      [created.run_id, "COMPLETED"],
      [DEMO_RUN_ID, "RUNNING"],
      [PREVIOUS_RUN_ID, "COMPLETED"],
    ]);
  });
});
