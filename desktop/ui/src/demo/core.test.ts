// The demo's stand-in core through the page's own client: its answers, the
// state its answers share, and the scripted run on the page's clock.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreClient, type CoreEvent } from "../lib/coreClient";
import type { Check, FleetStatus, RunState } from "../lib/protocol";
import { FakeShell } from "../test/fakeShell";
import { ANSWER_DELAY_MS, createDemoCore } from "./core";
import { BALANCED_ID, DEMO_GOAL, DEMO_RUN_ID, FAST_MODEL, PREVIOUS_RUN_ID, STRONG_INSTANCE, STRONG_MODEL, STRONG_ONLY_ID, demoPlan } from "./data";
import { PLANNER_WORD } from "./answers/runs";
import { VERIFY_STEP_MS } from "./answers/environment";
import { ABORTED, FAILED_VALIDATION, STEP_MS } from "./run";
import { RAISE_REASON } from "./scheduler";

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

  it.each(["fleet.calibration.start", "run.delete_metadata", "no.such.command"])("refuses %s with the demo's own sentence", async (command) => {
    expect(await failure(command)).toBe(`Demo command not implemented: ${command}`);
  });

  it("says why a control of a command it answers but does not carry out cannot act, and how it plans; the core carries out every one", () => {
    expect(client.declined("calibration.start")).toBe("Not in the demo: measuring needs a running inference server.");
    expect(client.declined("plan.save")).toBe("Not in the demo: plans are not written to disk.");
    expect(client.declined("run.abort")).toBeNull();
    expect(client.remark("plan.generate")).toBe(PLANNER_WORD);
    expect(client.remark("run.create")).toBeNull();
    const normal = new CoreClient({ shell, demo: false });
    expect([normal.declined("calibration.start"), normal.declined("plan.save"), normal.remark("plan.generate")]).toEqual([null, null, null]);
  });

  it("holds the page's reads of what it never did: each task's logs and changes once validated, and the chart of a measured combination", async () => {
    const logs = (task: string) => client.localAnswer<Record<string, unknown>>("task.artifacts", { run_id: DEMO_RUN_ID, task_id: task });
    expect(logs("foundation")).toMatchObject({ validation: "3 passed in 0.39s", changes: { files: ["src/schema.ts"] } });
    expect(String(logs("foundation")?.output).split("\n")).toEqual([expect.any(String), "Implemented: Set up the data schema", "Focused tests passed."]);
    // Nothing to read of a task whose attempt has not been validated yet.
    for (const task of ["auth-api", "docs"]) expect(logs(task)).toEqual({ output: "", stderr: "", validation: "" });
    const report = () => client.localAnswer<{ report: { combined: Record<string, { requests_per_second: number }>; profile: { recommended_starting_concurrency: number } } | null }>("report.get")?.report;
    // The chart's peak is where the combination was measured to start.
    const peak = () => Object.entries(report()!.combined).sort(([, a], [, b]) => b.requests_per_second - a.requests_per_second)[0][0];
    expect([report()?.profile.recommended_starting_concurrency, peak()]).toEqual([4, "4"]);
    await call("fleet.combination.select", { combination_id: STRONG_ONLY_ID });
    expect([report()?.profile.recommended_starting_concurrency, peak()]).toEqual([2, "2"]);
    // A combination never measured has no chart and no measured figures.
    await call("fleet.combination.save", { fleet: { enabled: true, models: [{ name: "fast", model: FAST_MODEL, tier: "fast", roles: ["worker"], instances: 1 }] } });
    expect(report()).toBeNull();
    const calibration = (await call<FleetStatus>("fleet.status")).calibration;
    expect([calibration?.state, calibration?.measured_models]).toEqual(["missing", []]);
    const capacity = (await call<Check[]>("doctor")).find((check) => check.name === "Capacity profile");
    expect([capacity?.level, capacity?.detail]).toEqual(["WARN", "not measured yet"]);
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
    const verified = client.command<{ steps: Array<{ name: string }> }>("smoke.start");
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + VERIFY_STEP_MS * 5);
    expect((await verified).steps[1].name).toBe(`${{ lmstudio: "LM Studio", ollama: "Ollama", llamacpp: "llama.cpp", vllm: "vLLM" }[backend]} server`);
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
    // The health answer speaks for the doctor's checks of the server, in its words.
    expect(await call("inference.health")).toMatchObject({
      reachable: false,
      error: "Connection refused",
      checks: checks.filter((check) => check.id === "server"),
      replaces: expect.arrayContaining(["server", "native_api", "openai_api", "loaded_instances"]),
    });
    await call("inference.server.start");
    const running = await call<Check[]>("doctor");
    expect(names(running)).toContain("LM Studio native API");
    expect(await call("inference.health")).toMatchObject({
      reachable: true,
      checks: running.filter((check) => ["native_api", "models"].includes(check.id)),
      replaces: ["native_api", "models", "selected_model", "server"],
    });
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

// ------------------------------------------------------------ runs

const statusEvents = () => events.filter((event) => event.event === "task.status_changed");
const statusesOf = (task: string) => statusEvents().filter((event) => event.data.task_id === task).map((event) => event.data.status);
const named = (name: string) => events.filter((event) => event.event === name);
const decisions = () => named("controller.target_changed").map((event) => [event.data.previous, event.data.target, event.data.reason]);
const maxRunning = () => Math.max(0, ...named("run.updated").map((event) => Number(event.data.running)));

interface Played {
  final: RunState;
  // The run as each turn left it.
  turns: RunState[];
}

// Lets the page's clock run a turn at a time until the request settles.
async function playToEnd(request: Promise<RunState>): Promise<Played> {
  let final: RunState | null = null;
  void request.then((state) => {
    final = state;
  });
  const turns: RunState[] = [];
  for (let step = 0; step < 200 && final === null; step += 1) {
    await vi.advanceTimersByTimeAsync(STEP_MS);
    const last = named("run.updated").at(-1);
    if (last) turns.push(last.data.state as RunState);
  }
  expect(final).not.toBeNull();
  return { final: final!, turns };
}

const statuses = (run: RunState) => Object.values(run.tasks).map((task) => task.status);
const ROAD = ["ready", "running", "validating", "reviewing", "merged"];

// The core's rules, at the end of every turn: no task starts before its
// dependencies merged, none is blocked without a failed dependency, and no
// ready task waits while its run had a free slot when it admitted (a target
// the controller raised after admitting counts from the next turn).
function keepsTheRules(run: RunState, target = run.target_concurrency): void {
  for (const task of Object.values(run.tasks)) {
    const waitsOn = (task.spec.depends_on ?? []).filter((id) => run.tasks[id].status !== "merged");
    if (!["pending", "blocked"].includes(String(task.status))) expect(waitsOn, `${task.spec.id} ${task.status}`).toEqual([]);
    expect(task.status).not.toBe("blocked");
  }
  const running = Object.values(run.tasks).filter((task) => ["running", "retrying", "validating", "reviewing"].includes(String(task.status))).length;
  const ready = statuses(run).filter((status) => status === "ready").length;
  if (ready > 0) expect(running).toBeGreaterThanOrEqual(Math.min(target, run.parallel_limit));
}

const rulesHold = (turns: RunState[]) => turns.forEach((run, index) => keepsTheRules(run, turns[index - 1]?.target_concurrency));

describe("the run in progress", () => {
  const resume = (retry = false) => client.command<RunState>("run.resume", { run_id: DEMO_RUN_ID, retry_failed: retry });

  it("stands as the core's rules leave it: the schema merged, its two dependents running, the tasks that wait on them pending", async () => {
    const run = await call<RunState>("run.status", { run_id: DEMO_RUN_ID });
    expect(statuses(run)).toEqual(["merged", "running", "running", "pending", "pending"]);
    keepsTheRules(run);
    expect(Object.values(run.tasks).map((task) => task.worktree ?? null)).toEqual([
      null,
      "/home/demo/projects/patient-portal/.korvane/worktrees/run-demo-2026/auth-api-a1",
      "/home/demo/projects/patient-portal/.korvane/worktrees/run-demo-2026/appointments-a1",
      null,
      null,
    ]);
  });

  it("plays on to every task merged with no one's help, two tasks at once, at a pace a person can follow, and applies itself", async () => {
    const { final, turns } = await playToEnd(resume());
    rulesHold(turns);
    expect(statuses(final)).toEqual(["merged", "merged", "merged", "merged", "merged"]);
    // The tasks that waited became ready once their dependency merged, and went their road.
    for (const [task, dependency] of [["login-ui", "auth-api"], ["docs", "appointments"]]) {
      expect(statusesOf(task)).toEqual(ROAD);
      const merged = statusEvents().findIndex((event) => event.data.task_id === dependency && event.data.status === "merged");
      const ready = statusEvents().findIndex((event) => event.data.task_id === task && event.data.status === "ready");
      expect(ready).toBeGreaterThan(merged);
    }
    expect(maxRunning()).toBe(2);
    // A minute or two of the page's clock.
    expect(turns.length * STEP_MS).toBeGreaterThanOrEqual(60_000);
    expect(turns.length * STEP_MS).toBeLessThanOrEqual(120_000);
    // The login API failed its first validation and was retried in its slot.
    const auth = final.tasks["auth-api"];
    expect(statusesOf("auth-api")).toEqual(["validating", "retrying", "running", "validating", "reviewing", "merged"]);
    expect(auth.attempt_history?.map((entry) => [entry.attempt, entry.outcome])).toEqual([
      [1, FAILED_VALIDATION],
      [2, "8 passed in 0.54s"],
    ]);
    expect([auth.failure, auth.retry_count, auth.worktree, auth.branch]).toEqual([null, 1, null, "korvane/task/auth-api"]);
    // Its target held: two tasks never needed more than its 3.
    expect(decisions()).toEqual([]);
    // Tasks went only to the instances the run was made with.
    const instances = new Set(final.fleet_topology?.instances?.map((instance) => instance.instance_id));
    expect(Object.values(final.tasks).every((task) => instances.has(String(task.assigned_instance)))).toBe(true);
    // Each task changed its own files.
    const changes = (task: string) => client.localAnswer<{ changes: { files: string[]; added: number } }>("task.artifacts", { run_id: DEMO_RUN_ID, task_id: task })?.changes;
    expect(changes("docs")?.files).toEqual(["README.md"]);
    expect(changes("auth-api")?.files).toEqual(["src/auth.ts", "test/auth.test.ts"]);
    expect(changes("docs")?.added).not.toBe(changes("appointments")?.added);
    // The project asks for its work committed: the epilogue applies it before the run's end is told.
    expect(events.slice(-2).map((event) => event.event)).toEqual(["run.auto_committed", "run.completed"]);
    expect([final.applied_branch, final.applied_commit]).toEqual(["main", expect.stringMatching(/^[0-9a-f]{40}$/)]);
    const listed = await call<Array<Record<string, unknown>>>("runs.list", { root: "/home/demo/projects/patient-portal" });
    expect(listed.find((run) => run.run_id === DEMO_RUN_ID)).toMatchObject({ status: "COMPLETED", merged: 5, tasks: 5 });
  });

  it("ends without applying when the project's work is to be reviewed first", async () => {
    await call("project.preferences.update", { completion_action: "none" });
    const { final } = await playToEnd(resume());
    expect([final.applied_commit, events.at(-1)?.event, named("run.auto_committed")]).toEqual([null, "run.completed", []]);
  });

  it("holds admissions while paused: the tasks in flight go on, no new one starts", async () => {
    const request = resume();
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS);
    expect(await call("run.pause_admissions", { run_id: DEMO_RUN_ID })).toEqual({ changed: true });
    await vi.advanceTimersByTimeAsync(STEP_MS * 20);
    const run = await call<RunState>("run.status", { run_id: DEMO_RUN_ID });
    expect(statuses(run)).toEqual(["merged", "merged", "merged", "ready", "ready"]);
    expect(await call("run.resume_admissions", { run_id: DEMO_RUN_ID })).toEqual({ changed: true });
    expect(statuses((await playToEnd(request)).final)).toEqual(["merged", "merged", "merged", "merged", "merged"]);
    expect(await call("run.pause_admissions", { run_id: DEMO_RUN_ID })).toEqual({ changed: false });
  });

  it("stands still while the server is stopped, and goes on once it answers again", async () => {
    const request = resume();
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS);
    await call("inference.server.stop");
    const before = events.length;
    await vi.advanceTimersByTimeAsync(STEP_MS * 10);
    expect(events.length).toBe(before);
    await call("inference.server.start");
    expect(statuses((await playToEnd(request)).final)).toEqual(["merged", "merged", "merged", "merged", "merged"]);
  });

  it("aborts as the core does, what had not ended failing and what had staying, and a retry reopens it all", async () => {
    const request = resume();
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS);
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
    expect((await call<{ changed: boolean }>("run.abort", { run_id: DEMO_RUN_ID })).changed).toBe(false);

    const retried = await playToEnd(resume(true));
    expect(statuses(retried.final)).toEqual(["merged", "merged", "merged", "merged", "merged"]);
    rulesHold(retried.turns);
  });

  it("restarts from the beginning when started again, and the first play falls silent", async () => {
    const first = client.command<RunState>("run.start", { run_id: DEMO_RUN_ID });
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS * 3);
    let firstEnded: RunState | null = null;
    void first.then((state) => {
      firstEnded = state;
    });
    const before = events.length;
    const second = await playToEnd(client.command<RunState>("run.start", { run_id: DEMO_RUN_ID }));
    expect(firstEnded).not.toBeNull();
    expect(statuses(firstEnded!)).not.toEqual(statuses(second.final));
    const again = events.slice(before);
    expect(again[0].event).toBe("run.started");
    expect(statuses(again[0].data.state as RunState)).toEqual(["ready", "pending", "pending", "pending", "pending"]);
    expect(again.filter((event) => event.event === "run.completed")).toHaveLength(1);
    expect(statuses(second.final)).toEqual(["merged", "merged", "merged", "merged", "merged"]);
  });

  it("refuses what the core refuses while a run is live, and allows it once the run ended", async () => {
    const request = resume();
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS);
    const refusals: Array<[string, Record<string, unknown>, string]> = [
      ["inference.configure", { backend: "ollama" }, "changing inference backend"],
      ["setup.repair_safe", {}, "repairing the environment"],
      ["model.download", { model: "owner/model" }, "downloading a model"],
      ["fleet.combination.select", { combination_id: STRONG_ONLY_ID }, "removing a loaded model from the fleet"],
      ["fleet.reset", {}, "resetting the model fleet"],
    ];
    for (const [command, payload, what] of refusals) expect(await failure(command, payload)).toBe(`A run is active. Stop it before ${what}.`);
    await playToEnd(request);
    expect(await failure("inference.configure", { backend: "ollama" })).toBe("answered");
  });
});

describe("runs the user starts", () => {
  const balanced = () => Promise.resolve();
  const strongOnly = async () => {
    await call("fleet.combination.select", { combination_id: STRONG_ONLY_ID });
  };
  const unmeasured = async () => {
    await call("fleet.combination.save", { fleet: { enabled: true, models: [{ name: "strong", model: STRONG_MODEL, tier: "strong", roles: ["planner", "worker", "reviewer"], instances: 1 }] } });
  };
  // [case, the combination in use, run.create's payload, target at start, slots, most tasks at once, decisions]
  const cases: Array<[string, () => Promise<void>, Record<string, unknown>, number, number, number, number[][]]> = [
    ["adaptive on the measured balanced fleet starts where it was measured", balanced, { mode: "adaptive", max_agents: 8 }, 4, 5, 2, []],
    ["adaptive with a start of 1 rises one step once two tasks are ready", balanced, { mode: "adaptive", max_agents: 8, concurrency: 1 }, 1, 5, 2, [[1, 2]]],
    ["fixed at 2 holds 2", balanced, { mode: "fixed", max_agents: 2, concurrency: 2 }, 2, 5, 2, []],
    ["serial runs one task at a time", balanced, { mode: "serial", max_agents: 8 }, 1, 5, 1, []],
    ["naive admits up to its ceiling within the slots", balanced, { mode: "naive", max_agents: 8 }, 5, 5, 2, []],
    ["adaptive on the strong model alone starts at its measured 2, on its two slots", strongOnly, { mode: "adaptive", max_agents: 8 }, 2, 2, 2, []],
    ["adaptive on a combination never measured starts at 1 and rises on a backlog", unmeasured, { mode: "adaptive", max_agents: 8 }, 1, 5, 2, [[1, 2]]],
  ];

  it.each(cases)("%s", async (_name, setUp, payload, start, slots, most, changes) => {
    await setUp();
    const created = await call<RunState>("run.create", { root: "/home/demo/projects/patient-portal", plan: demoPlan(), ...payload });
    expect([created.target_concurrency, created.parallel_limit]).toEqual([start, slots]);
    expect(statuses(created)).toEqual(["ready", "pending", "pending", "pending", "pending"]);
    const { final, turns } = await playToEnd(client.command<RunState>("run.start", { run_id: created.run_id }));
    rulesHold(turns);
    expect(statuses(final)).toEqual(["merged", "merged", "merged", "merged", "merged"]);
    expect(maxRunning()).toBe(most);
    expect(decisions()).toEqual(changes.map(([from, to]) => [from, to, RAISE_REASON]));
  });

  it("places tasks only on loaded instances, as the router does: on the strong model alone, every task goes there", async () => {
    await strongOnly();
    const created = await call<RunState>("run.create", { plan: demoPlan(), mode: "adaptive", max_agents: 8 });
    const { final } = await playToEnd(client.command<RunState>("run.start", { run_id: created.run_id }));
    expect(new Set(Object.values(final.tasks).map((task) => task.assigned_instance))).toEqual(new Set([STRONG_INSTANCE]));
    expect(final.tasks.docs.routing_reason).toBe("preferred_tier=fast; fast pool selected; requested pool unavailable, fell back to strong; instance had lowest normalized pressure");
    expect(final.tasks["auth-api"].routing_reason).toBe("preferred_tier=strong; strong pool selected; instance had lowest normalized pressure");
  });

  it("with no model loaded to code, fails as the core's run creation does", async () => {
    await call("fleet.reset");
    expect(await failure("run.create", { plan: demoPlan(), mode: "adaptive" })).toBe("fleet mode requires at least one loaded instance configured for the worker role");
  });

  it("plays the plan it is given, each task's agent on the files its plan names, and lists it in its project's past work", async () => {
    const plan = {
      goal: "Add reminders",
      tasks: [
        { ...demoPlan().tasks[0], id: "reminders", title: "Send reminders", files_hint: ["src/reminders.ts"] },
        { ...demoPlan().tasks[4], id: "notes", title: "Document reminders", depends_on: ["reminders"], files_hint: [] },
      ],
    };
    const created = await call<RunState>("run.create", { root: "/home/demo/projects/clinic", plan, mode: "adaptive", max_agents: 3 });
    expect([created.goal, created.scheduler, created.user_ceiling, created.repository]).toEqual(["Add reminders", "adaptive", 3, "/home/demo/projects/clinic"]);
    const { final } = await playToEnd(client.command<RunState>("run.start", { run_id: created.run_id }));
    expect(Object.keys(final.tasks)).toEqual(["reminders", "notes"]);
    expect(named("task.activity").map((event) => `${event.data.task_id} ${event.data.title} ${event.data.detail}`)).toEqual([
      "reminders read src/reminders.ts",
      "reminders write src/reminders.ts",
      "reminders bash npm test",
      "notes read README.md",
      "notes write README.md",
      "notes bash npm test",
    ]);
    const listed = (root: string) => call<Array<Record<string, unknown>>>("runs.list", { root, projects: [root] }).then((runs) => runs.map((run) => [run.run_id, run.status]));
    expect(await listed("/home/demo/projects/clinic")).toEqual([[created.run_id, "COMPLETED"]]);
    expect(await listed("/home/demo/projects/patient-portal")).toEqual([
      [DEMO_RUN_ID, "RUNNING"],
      [PREVIOUS_RUN_ID, "COMPLETED"],
    ]);
  });
});

describe("the server stopped", () => {
  it("lets nothing pass that needs it: planning, a new run, a model load and the verification fail, as the core's would", async () => {
    await call("inference.server.stop");
    const refused = "Could not connect to http://127.0.0.1:1234 (connection refused).";
    expect(await failure("plan.generate", { goal: DEMO_GOAL })).toBe(refused);
    expect(await failure("run.create", { plan: demoPlan() })).toBe(refused);
    expect(await failure("model.load", { model: FAST_MODEL })).toBe(refused);
    const verified = client.command<{ success: boolean; steps: Array<{ name: string; success: boolean; detail: string }> }>("smoke.start");
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + VERIFY_STEP_MS * 5);
    const result = await verified;
    expect(result.success).toBe(false);
    expect(result.steps.map((step) => [step.name, step.success, step.detail])).toEqual([
      ["Git executable", true, "Git is available at /usr/bin/git."],
      ["LM Studio server", false, "Connection refused"],
    ]);
  });

  it("is started by a safe repair where the core's would start it, and named still required where it would only wait", async () => {
    await call("inference.server.stop");
    const repaired = await call<{ messages: string[]; failures: string[]; still_required: Check[] }>("setup.repair_safe");
    expect([repaired.messages[0], repaired.failures, repaired.still_required]).toEqual(["LM Studio server started on the configured loopback endpoint.", [], []]);
    expect((await call<{ reachable: boolean }>("inference.server.status")).reachable).toBe(true);

    await call("inference.configure", { backend: "llamacpp" });
    await call("inference.server.stop");
    const waited = await call<{ failures: string[]; still_required: Check[] }>("setup.repair_safe");
    expect(waited.failures).toEqual(["llama.cpp server is not reachable on the configured endpoint. Start llama.cpp server and confirm it is listening."]);
    expect(waited.still_required.map((check) => check.name)).toEqual(["llama.cpp server"]);
  });
});

describe("the checks", () => {
  it("follow what is loaded: selecting the strong model alone lists it and its one instance", async () => {
    const detail = (checks: Check[], name: string) => checks.find((check) => check.name === name)?.detail;
    const before = await call<Check[]>("doctor");
    expect([detail(before, "Loaded models"), detail(before, "Loaded instances")]).toEqual([`${STRONG_MODEL}, ${FAST_MODEL}`, "3 instances ready"]);
    await call("fleet.combination.select", { combination_id: STRONG_ONLY_ID });
    const after = await call<Check[]>("doctor");
    expect([detail(after, "Loaded models"), detail(after, "Loaded instances"), detail(after, "Capacity profile")]).toEqual([
      STRONG_MODEL,
      "1 instance ready",
      "Measured: start at 2, safe to 2",
    ]);
  });
});

describe("the verification", () => {
  it("takes its time step by step, and says how long it took", async () => {
    const verified = client.command<{ success: boolean; duration_seconds: number; steps: Array<{ name: string; layer: string; success: boolean }> }>("smoke.start");
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS);
    const steps = () => named("smoke.step").length;
    for (let step = 1; step <= 5; step += 1) {
      expect(steps()).toBe(step - 1);
      await vi.advanceTimersByTimeAsync(VERIFY_STEP_MS);
    }
    const result = await verified;
    expect([result.success, result.duration_seconds]).toEqual([true, (5 * VERIFY_STEP_MS) / 1000]);
    expect(result.steps.map((step) => [step.name, step.layer, step.success])).toEqual([
      ["Git executable", "Git", true],
      ["LM Studio server", "LM Studio", true],
      ["Direct model inference", "Model", true],
      ["OpenCode model catalog", "OpenCode", true],
      ["Final test suite", "Korvane", true],
    ]);
    expect(named("smoke.progress").at(0)?.data.message).toBe("Verifying Git → LM Studio → model → OpenCode → Korvane…");
  });

  it("stops where it stands when cancelled", async () => {
    const stop = new AbortController();
    const verified = client.command("smoke.start", {}, undefined, stop.signal).then(
      () => "answered",
      (error: Error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + VERIFY_STEP_MS * 2);
    stop.abort();
    expect(await verified).toBe("smoke.start cancelled");
    await vi.advanceTimersByTimeAsync(VERIFY_STEP_MS * 5);
    expect(named("smoke.step")).toHaveLength(2);
  });
});

describe("the planner", () => {
  async function plan(payload: Record<string, unknown>) {
    const planned = client.command<{ goal: string; tasks: Array<{ id: string; title: string }> }>("plan.generate", payload);
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS * 4);
    return planned;
  }

  it("plans its one change under the goal the user typed, reporting its steps on the way", async () => {
    const planned = await plan({ root: "/home/demo/projects/patient-portal", chat: "work-1", goal: "Add a dark theme" });
    expect(planned.goal).toBe("Add a dark theme");
    expect(planned.tasks.map((task) => task.id)).toEqual(demoPlan().tasks.map((task) => task.id));
    expect(named("plan.progress").map((event) => [event.data.chat, event.data.tool ?? null])).toEqual([
      ["work-1", null],
      ["work-1", "read"],
      ["work-1", "glob"],
      ["work-1", "read"],
    ]);
  });

  it("keeps a plan under revision as the user edited it", async () => {
    const edited = { ...demoPlan(), tasks: demoPlan().tasks.slice(0, 2).map((task) => ({ ...task, title: `${task.title}, edited` })) };
    expect(await plan({ goal: "Also add logout", previous: edited })).toEqual(edited);
  });

  it("stops when cancelled", async () => {
    const stop = new AbortController();
    const planned = client.command("plan.generate", { goal: DEMO_GOAL }, undefined, stop.signal).catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS);
    stop.abort();
    expect(await planned).toBe("plan.generate cancelled");
  });
});

describe("the recent projects", () => {
  it("remember what was opened or made, newest first, and forget only what is forgotten", async () => {
    const paths = (list: Array<{ path: string }>) => list.map((entry) => entry.path);
    await call("project.inspect", { root: "/home/demo/elsewhere/clinic" });
    await call("project.create", { parent: "/home/demo/projects", name: "lab" });
    expect(paths(await call("projects.recent"))).toEqual(["/home/demo/projects/lab", "/home/demo/elsewhere/clinic", "/home/demo/projects/patient-portal"]);
    const forgotten = await call<{ removed: boolean; projects: Array<{ path: string }> }>("project.forget", { path: "/home/demo/projects/lab" });
    expect([forgotten.removed, paths(forgotten.projects)]).toEqual([true, ["/home/demo/elsewhere/clinic", "/home/demo/projects/patient-portal"]]);
    expect((await call<{ removed: boolean }>("project.forget", { path: "/nowhere" })).removed).toBe(false);
  });
});
