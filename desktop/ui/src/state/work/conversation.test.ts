// The conversation against a scripted core through the real bridge client:
// plan edits, planning turns, starting runs (one per project folder), the run
// board's actions and reopening past runs.
import { describe, expect, it } from "vitest";
import type { Plan, RunState } from "../../lib/protocol";
import { makeApp, projectInfo, settled, workingCore, type CoreTable } from "../../test/harness";
import { changeCombination } from "../combinations/combinations";
import { approveInstallation, installationsOffered } from "../setup/installs";
import {
  adaptiveNote,
  adaptiveStart,
  composerPlaceholder,
  lockedText,
  measuredStart,
  planningText,
  sendPlanning,
  settleAgentLimit,
  startRun,
  stopPlanning,
  typeAgentLimit,
} from "./conversation";
import { addTask, cycleReason, deleteTask, dependencySummary, setDependency, splitCriteria, waitChain } from "./planEditing";
import { abortRun, applyRun, openSavedRun, resumeRun, toggleAdmissions } from "./runActions";
import { runFacts } from "./runFacts";
import { runOf, task } from "../../test/runs";
import { workItemOfRun } from "./workState";

const alpha = projectInfo("/work/alpha");
const beta = projectInfo("/work/beta");

function planOf(ids: string[], goal = "Add reminders"): Plan {
  return {
    goal,
    tasks: ids.map((id) => ({ ...task(id, "pending").spec, title: `Title ${id}` })),
  };
}

describe("plan editing", () => {
  it("names a new task after the first free number past the count", () => {
    const plan = planOf(["schema", "task-3", "task-4"]);
    const added = addTask(plan).tasks.at(-1)!;
    expect(added).toEqual({
      id: "task-5",
      title: "New task",
      description: "Describe the intended change.",
      depends_on: [],
      acceptance_criteria: [],
      files_hint: [],
      risk: "medium",
      complexity: "medium",
      preferred_tier: "auto",
    });
    expect(addTask(planOf(["a"])).tasks.at(-1)!.id).toBe("task-2");
  });

  it("deleting a task removes it from the others' dependencies, and the last task stays", () => {
    let plan = planOf(["a", "b", "c"]);
    plan = setDependency(plan, "b", "a", true);
    plan = setDependency(plan, "c", "a", true);
    plan = setDependency(plan, "c", "b", true);
    expect(dependencySummary(plan, plan.tasks[2])).toBe("Runs after Title a, Title b");
    const without = deleteTask(plan, "a");
    expect(without.tasks.map((entry) => [entry.id, entry.depends_on])).toEqual([
      ["b", []],
      ["c", ["b"]],
    ]);
    expect(plan.tasks[1].depends_on).toEqual(["a"]);
    const single = planOf(["only"]);
    expect(deleteTask(single, "only")).toBe(single);
    expect(dependencySummary(setDependency(plan, "a", "gone", true), { ...plan.tasks[0], depends_on: ["gone"] })).toBe(
      "Runs after gone",
    );
    expect(dependencySummary(plan, plan.tasks[0])).toBe("No dependencies");
  });

  it("refuses a dependency that would close a cycle and says which tasks it would join", () => {
    let plan = planOf(["a", "b", "c", "d"]);
    plan = setDependency(plan, "b", "a", true);
    plan = setDependency(plan, "c", "b", true);
    // a → c closes a ← b ← c; d stays free.
    expect(setDependency(plan, "a", "c", true)).toBe(plan);
    expect(setDependency(plan, "a", "b", true)).toBe(plan);
    expect(cycleReason(plan, "a", "c")).toBe("Title c already runs after Title a (through Title b), so this would make a cycle.");
    expect(cycleReason(plan, "a", "b")).toBe("Title b already runs after Title a, so this would make a cycle.");
    expect(cycleReason(plan, "a", "d")).toBeNull();
    expect(cycleReason(plan, "c", "a")).toBeNull();
    expect(setDependency(plan, "d", "c", true).tasks[3].depends_on).toEqual(["c"]);
    // A plan that came with a cycle still answers, and unticking is always allowed.
    const looped = { ...plan, tasks: plan.tasks.map((task) => (task.id === "a" ? { ...task, depends_on: ["c"] } : task)) };
    expect(cycleReason(looped, "d", "a")).toBeNull();
    expect(waitChain(looped, "a", "b")).toEqual(["a", "c", "b"]);
    expect(setDependency(looped, "a", "c", false).tasks[0].depends_on).toEqual([]);
  });

  it("keeps one clock on the planning card: the core's elapsed seconds leave its text", () => {
    expect(planningText("Planner is still working · 8s elapsed")).toBe("Planner is still working");
    expect(planningText("Reading src/app.ts")).toBe("Reading src/app.ts");
    expect(planningText(null)).toBe("Planning the work…");
  });

  it("splits acceptance criteria at semicolons, dropping empty pieces", () => {
    expect(splitCriteria(" lists reminders ;; ; sends at 9am;")).toEqual(["lists reminders", "sends at 9am"]);
    expect(splitCriteria("")).toEqual([]);
  });
});

const combination = { id: "c0ffee000001", name: "Coder" };

function runState(id: string, tasks = [task("a", "ready")], extra: Partial<RunState> = {}): RunState {
  return runOf(tasks, { run_id: id, ...extra });
}

// A core that plans, creates and runs; run.start and run.resume stay open
// until the test ends them, as a live run's request does.
function runningCore(extra: CoreTable = {}) {
  const open: Array<{ command: string; payload: Record<string, unknown>; end: (state: unknown) => void }> = [];
  let created = 0;
  const hold = (command: string) => (payload: Record<string, unknown>) =>
    new Promise((resolve) => open.push({ command, payload, end: resolve }));
  const core = workingCore([alpha, beta], {
    "fleet.status": { combinations: [combination], active_combination_id: combination.id, loaded_instances: [] },
    "project.combination.set": { combination_id: combination.id },
    "plan.generate": (payload: Record<string, unknown>) => planOf(["a", "b"], String(payload.goal)),
    "run.create": (payload: Record<string, unknown>) => {
      created += 1;
      return runState(`run-${created}`, [task("a", "ready")], { goal: (payload.plan as Plan).goal });
    },
    "run.start": hold("run.start"),
    "run.resume": hold("run.resume"),
    ...extra,
  });
  return { core, open };
}

async function openAlpha(extra: CoreTable = {}) {
  const { core, open } = runningCore(extra);
  const harness = makeApp(core);
  await harness.app.openProject(alpha.path);
  await settled();
  return { ...harness, open };
}

describe("a planning turn", () => {
  it("sends the goal, stores the plan, and revises it with the next goal", async () => {
    const { app, shell } = await openAlpha();
    const item = app.currentWorkItem()!;
    app.updateCurrentWorkItem({ goal: "  Add reminders  " });
    const turn = sendPlanning(app);
    expect(app.currentWorkItem()).toMatchObject({
      busy: true,
      planProgress: "Preparing the planner model…",
      title: "Add reminders",
      messages: ["Add reminders"],
      submittedGoal: "Add reminders",
    });
    expect(app.state.work.planningRoots[alpha.path]).toBe(item.id);
    await turn;

    expect(shell.sentNamed("plan.generate").map((line) => line.payload)).toEqual([
      { root: alpha.path, chat: item.id, goal: "Add reminders" },
    ]);
    expect(app.currentWorkItem()).toMatchObject({ goal: "", busy: false, planStartedAt: null, planProgress: null });
    expect(app.currentWorkItem()!.plan!.tasks).toHaveLength(2);
    expect(app.state.page).toBe("plan");
    expect(app.state.work.planningRoots).toEqual({});
    // The turn's cancel handle went with it: a Stop now sends nothing.
    stopPlanning(app, item.id);
    expect(shell.sentNamed("command.cancel")).toEqual([]);

    app.updateCurrentWorkItem({ goal: "Also send texts" });
    const revision = sendPlanning(app);
    expect(app.currentWorkItem()!.planProgress).toBe("Revising the plan…");
    await revision;
    const [, second] = shell.sentNamed("plan.generate");
    expect(second.payload.previous).toMatchObject({ goal: "Add reminders" });
    expect(app.currentWorkItem()!.messages).toEqual(["Add reminders", "Also send texts"]);

    // "Start over" plans from scratch with the plan's own goal.
    await sendPlanning(app, { fromScratch: true });
    const third = shell.sentNamed("plan.generate")[2];
    expect(third.payload).toEqual({ root: alpha.path, chat: item.id, goal: "Also send texts" });
  });

  it("needs a model environment, and shows failures but not the user's own stop", async () => {
    const { app, shell } = await openAlpha({
      "plan.generate": () => new Error("The planner model is not loaded."),
    });
    app.set({ combinations: { combinationId: null } });
    app.updateCurrentWorkItem({ goal: "Add reminders" });
    await sendPlanning(app);
    expect(app.state.banner).toBe("Please select a model environment before generating a plan.");
    expect(shell.sentNamed("plan.generate")).toEqual([]);

    app.set({ combinations: { combinationId: combination.id } });
    await sendPlanning(app);
    expect(app.state.banner).toBe("The planner model is not loaded.");
    expect(app.currentWorkItem()).toMatchObject({ busy: false, plan: null });
  });

  it("Stop cancels the request in the core and shows nothing", async () => {
    const { app, shell } = await openAlpha({ "plan.generate": () => new Promise(() => {}) });
    const item = app.currentWorkItem()!;
    app.updateCurrentWorkItem({ goal: "Add reminders" });
    const turn = sendPlanning(app);
    await settled();
    stopPlanning(app, item.id);
    await turn;
    const [request] = shell.sentNamed("plan.generate");
    expect(shell.sentNamed("command.cancel").map((line) => line.payload)).toEqual([{ request_id: request.id }]);
    expect(app.state.banner).toBeNull();
    expect(app.currentWorkItem()).toMatchObject({ busy: false, planStartedAt: null });
  });

  it("does nothing while the run is active and archives a complete run before planning again", async () => {
    const { app, shell } = await openAlpha();
    const plan = planOf(["a"], "First change");
    app.updateCurrentWorkItem({ goal: "Next", plan, messages: ["First change"], activeRun: runState("run-9", [task("a", "running")]) });
    await sendPlanning(app);
    expect(shell.sentNamed("plan.generate")).toEqual([]);

    app.updateCurrentWorkItem({ activeRun: runState("run-9", [task("a", "merged")]) });
    await sendPlanning(app);
    const item = app.currentWorkItem()!;
    expect(item.archives).toHaveLength(1);
    expect(item.archives[0]).toMatchObject({ messages: ["First change"], plan, run: { run_id: "run-9" } });
    expect(item.archives[0].id).toMatch(/^arch-run-9-\d+$/);
    expect(item.activeRun).toBeNull();
    expect(item.messages).toEqual(["Next"]);
    expect(shell.sentNamed("plan.generate")[0].payload.previous).toEqual(plan);
  });
});

describe("the composer beside a run", () => {
  // A run nothing executes is not active: the composer says it stopped, and
  // what to do, where a running one says planning waits for it.
  it.each([
    [{ active: true, stopped: false }, "Planning is unavailable while this run is active.", "New planning is locked while this run is active"],
    [{ active: true, stopped: true }, "This run stopped before it finished. Resume it above, or start new work to plan something else.", "New planning waits until this run is resumed"],
  ])("%o", (run, placeholder, locked) => {
    const facts = { hasContent: true, planning: false, complete: false, ...run };
    expect([composerPlaceholder(facts, true), lockedText(facts)]).toEqual([placeholder, locked]);
  });
});

describe("starting a run", () => {
  it("creates the run with the composer's options, then starts it without waiting", async () => {
    const { app, shell, open } = await openAlpha();
    const plan = planOf(["a", "b"]);
    app.updateCurrentWorkItem({ plan });
    app.set({ settings: { schedulerMode: "fixed", agentLimit: 3 } });
    await startRun(app);
    await settled();
    const item = app.currentWorkItem()!;
    expect(shell.sentNamed("run.create").map((line) => line.payload)).toEqual([
      { root: alpha.path, plan, mode: "fixed", max_agents: 3, concurrency: 3 },
    ]);
    expect(open.map((entry) => entry.payload)).toEqual([{ root: alpha.path, run_id: "run-1" }]);
    expect(app.state.work.runsHere).toEqual(["run-1"]);
    expect(workItemOfRun(app.state, "run-1")?.id).toBe(item.id);
    expect(item).toMatchObject({ busy: false, paused: false, activity: [], controllerEvents: [] });
    expect(app.state.page).toBe("run");

    // The start's answer is the final state; the run then no longer runs here.
    open[0].end(runState("run-1", [task("a", "merged")]));
    await settled();
    expect(app.state.work.runsHere).toEqual([]);
    expect(app.currentWorkItem()!.activeRun!.tasks.a.status).toBe("merged");
  });

  it.each([
    ["adaptive with a chosen start", "adaptive", 2, { concurrency: 2 }],
    ["adaptive measured", "adaptive", null, {}],
    ["naive", "naive", 5, {}],
  ] as const)("sends the concurrency for %s", async (_name, mode, start, expected) => {
    const { app, shell } = await openAlpha();
    app.updateCurrentWorkItem({ plan: planOf(["a"]) });
    app.set({ settings: { schedulerMode: mode, agentLimit: 6, startCount: start } });
    await startRun(app);
    const { payload } = shell.sentNamed("run.create")[0];
    expect({ ...payload, plan: undefined, root: undefined }).toEqual({ mode, max_agents: 6, plan: undefined, root: undefined, ...expected });
  });

  // The chosen combination "Coder" measured at `measured`; the composer's
  // note says what the run is then created with.
  it.each([
    ["the measured start", null, 3, 6, 3],
    ["the measured start held to the limit", null, 9, 6, 6],
    ["a chosen start over the measured one", 2, 3, 6, 2],
    ["no start before a measurement", null, null, 6, null],
  ] as const)("starts an adaptive run at %s, as the composer says", async (_name, start, measured, limit, expected) => {
    const { app, shell } = await openAlpha();
    app.updateCurrentWorkItem({ plan: planOf(["a"]) });
    const fleet = { ...app.state.environment.fleet, combinations: [{ ...combination, capacity: "current", recommended_starting_concurrency: measured }] };
    app.set({ settings: { schedulerMode: "adaptive", agentLimit: limit, startCount: start }, environment: { fleet } });
    const said = adaptiveNote(adaptiveStart(app.state.settings.startCount, app.state.settings.agentLimit, measuredStart(app.state)), limit);
    expect(said).toBe(
      expected === null
        ? "Adaptive runs begin where calibration measured, and at 1 until this machine has been measured. Set a start to override that."
        : `Adaptive runs begin at ${expected} and still rise or fall with measured local pressure, never above ${limit}.`,
    );
    await startRun(app);
    expect(shell.sentNamed("run.create")[0].payload.concurrency).toBe(expected ?? undefined);
  });

  it("keeps the start count while Maximum agents is retyped digit by digit, and holds it to the limit once typed", async () => {
    const { app, shell, open } = await openAlpha();
    app.updateCurrentWorkItem({ plan: planOf(["a"]) });
    app.set({ settings: { schedulerMode: "adaptive", agentLimit: 8, startCount: 4 } });
    // "8" replaced by "12": the field passes through "1" on the way.
    for (const typed of ["", "1", "12"]) typeAgentLimit(app, typed);
    expect(settleAgentLimit(app)).toBe(4);
    await startRun(app);
    await settled();
    expect(shell.sentNamed("run.create")[0].payload).toMatchObject({ max_agents: 12, concurrency: 4 });
    open[0].end(runState("run-1", [task("a", "merged")]));
    await settled();

    typeAgentLimit(app, "2");
    expect(app.state.settings.startCount).toBe(4);
    expect(settleAgentLimit(app)).toBe(2);
    expect(app.state.settings.startCount).toBe(2);
    app.updateCurrentWorkItem({ plan: planOf(["b"]) });
    await startRun(app);
    expect(shell.sentNamed("run.create")[1].payload).toMatchObject({ max_agents: 2, concurrency: 2 });
  });

  it("refuses a second run in the same project folder while the first runs from this page", async () => {
    const { app, shell } = await openAlpha();
    app.updateCurrentWorkItem({ plan: planOf(["a"], "Reminders"), title: "Reminders" });
    await startRun(app);
    await settled();

    await app.newWork(alpha.path);
    app.updateCurrentWorkItem({ plan: planOf(["a"], "Texts") });
    await startRun(app);
    expect(app.state.banner).toBe(
      "“Reminders” is already running in alpha. Two runs share that folder's branches and worktrees, so wait for it to finish, or start this work in another project.",
    );
    expect(shell.sentNamed("run.create")).toHaveLength(1);

    // Resuming a stopped run beside it is refused the same way.
    app.updateCurrentWorkItem({ activeRun: runState("run-old", [task("a", "pending")]) });
    await resumeRun(app, false);
    expect(app.state.banner).toBe(
      "“Reminders” is already running in alpha. Wait for it to finish before resuming this run in the same folder.",
    );
    expect(shell.sentNamed("run.status")).toEqual([]);

    // Another project is another folder.
    await app.openProject(beta.path);
    await settled();
    app.updateCurrentWorkItem({ plan: planOf(["a"], "Beta") });
    await startRun(app);
    expect(shell.sentNamed("run.create")).toHaveLength(2);
  });

  it("auto-start runs the new plan for its own work item even after the user moved on", async () => {
    let release: (plan: Plan) => void = () => {};
    const { app, shell } = await openAlpha({ "plan.generate": () => new Promise((resolve) => (release = resolve)) });
    app.set({ settings: { autoStartPlans: true } });
    const planned = app.currentWorkItem()!;
    app.updateCurrentWorkItem({ goal: "Add reminders" });
    const turn = sendPlanning(app);
    await settled();
    await app.newWork(alpha.path);
    const other = app.currentWorkItem()!;
    release(planOf(["a"]));
    await turn;
    await settled();
    expect(shell.sentNamed("run.create")).toHaveLength(1);
    expect(app.state.work.workItems[planned.id].activeRun?.run_id).toBe("run-1");
    expect(app.state.work.workItems[other.id].activeRun).toBeNull();
    expect(app.state.work.currentWorkId).toBe(other.id);
  });

  // The other project is opened while alpha plans: its preferences and
  // options are on the page when the plan arrives, and must not decide.
  it.each([
    ["alpha reviews first; beta would start by itself", false, true, []],
    ["alpha starts by itself; beta reviews first", true, false, [{ mode: "fixed", max_agents: 3, concurrency: 3 }]],
  ] as const)("auto-start follows the project that planned: %s", async (_name, alphaStarts, betaStarts, created) => {
    let release: (plan: Plan) => void = () => {};
    const byRoot = (alphaAnswer: unknown, betaAnswer: unknown) => (payload: Record<string, unknown>) =>
      payload.root === alpha.path ? alphaAnswer : betaAnswer;
    const { app, shell } = await openAlpha({
      "plan.generate": () => new Promise((resolve) => (release = resolve)),
      "project.preferences.get": byRoot({ auto_start_plans: alphaStarts }, { auto_start_plans: betaStarts }),
      "settings.get": byRoot(
        { worker: { default_scheduler: "fixed", max_agents: 3 } },
        { worker: { default_scheduler: "naive", max_agents: 12 } },
      ),
    });
    expect(app.state).toMatchObject({ settings: { autoStartPlans: alphaStarts, schedulerMode: "fixed", agentLimit: 3 } });
    const planned = app.currentWorkItem()!;
    app.updateCurrentWorkItem({ goal: "Add reminders" });
    const turn = sendPlanning(app);
    await settled();
    await app.openProject(beta.path);
    await settled();
    expect(app.state).toMatchObject({ settings: { autoStartPlans: betaStarts, schedulerMode: "naive", agentLimit: 12 } });
    release(planOf(["a"]));
    await turn;
    await settled();
    expect(shell.sentNamed("run.create").map((line) => ({ ...line.payload, root: undefined, plan: undefined }))).toEqual(
      created.map((payload) => ({ ...payload, root: undefined, plan: undefined })),
    );
    expect(shell.sentNamed("run.create").map((line) => line.payload.root)).toEqual(created.map(() => alpha.path));
    expect(app.state.work.workItems[planned.id].activeRun?.run_id).toBe(created.length > 0 ? "run-1" : undefined);
  });

  it("without a plan says so, and a failed creation shows the core's text", async () => {
    const { app } = await openAlpha({ "run.create": () => new Error("Plan has a dependency cycle.") });
    await startRun(app);
    expect(app.state.banner).toBe("No plan is available to run. Describe your goal or generate a plan first.");
    app.updateCurrentWorkItem({ plan: planOf(["a"]) });
    await startRun(app);
    expect(app.state.banner).toBe("Plan has a dependency cycle.");
    expect(app.currentWorkItem()).toMatchObject({ busy: false, activeRun: null });
  });
});

describe("the board's actions", () => {
  async function running(extra: CoreTable = {}) {
    const harness = await openAlpha(extra);
    harness.app.updateCurrentWorkItem({ plan: planOf(["a"]) });
    await startRun(harness.app);
    await settled();
    return { ...harness, item: harness.app.currentWorkItem()! };
  }

  it("pausing a run the core no longer executes offers to resume it", async () => {
    const { app, item } = await running({ "run.pause_admissions": { changed: false } });
    await toggleAdmissions(app, item.id);
    expect(app.state.banner).toBe("This run is not executing in this session. Use Resume run to pick it up again.");
    expect(app.currentWorkItem()!.paused).toBe(false);
    expect(runFacts(app.currentWorkItem()!.activeRun, app.state.work.runsHere.includes("run-1")).stopped).toBe(true);
  });

  it("pause and resume flip the admissions", async () => {
    const { app, shell, item } = await running({
      "run.pause_admissions": { changed: true },
      "run.resume_admissions": { changed: true },
    });
    await toggleAdmissions(app, item.id);
    expect(app.currentWorkItem()!.paused).toBe(true);
    await toggleAdmissions(app, item.id);
    expect(app.currentWorkItem()!.paused).toBe(false);
    expect(shell.sent.filter((line) => line.command.endsWith("_admissions")).map((line) => [line.command, line.payload])).toEqual([
      ["run.pause_admissions", { root: alpha.path, run_id: "run-1" }],
      ["run.resume_admissions", { root: alpha.path, run_id: "run-1" }],
    ]);
  });

  it("abort asks, leaves the models to the project's preference and drops the run's approvals", async () => {
    const { app, shell, native, item } = await running({
      "run.abort": { changed: true, unloaded: [], models_kept_loaded: true },
    });
    const approval = { request_id: "q1", command: "rm -rf build", task_id: "a", run_id: "run-1", requested_at: "", reason: "" };
    app.set({ dialogs: { approvals: [approval, { ...approval, request_id: "q2", run_id: "run-other" }] } });
    native.confirmAnswer = false;
    await abortRun(app, item.id);
    expect(shell.sentNamed("run.abort")).toEqual([]);

    native.confirmAnswer = true;
    await abortRun(app, item.id);
    expect(native.confirms.at(-1)).toEqual({
      message: "Stop this run? Running workers stop generating. Your models stay loaded and ready.",
      title: "Stop run",
      kind: "warning",
    });
    expect(shell.sentNamed("run.abort").map((line) => line.payload)).toEqual([{ root: alpha.path, run_id: "run-1" }]);
    expect(app.state.dialogs.approvals.map((request) => request.request_id)).toEqual(["q2"]);
    expect(native.notifications.at(-1)).toEqual({ title: "Korvane", body: "Run stopped. Models stay loaded." });
  });

  it("retry reloads the run and resumes it with a fresh retry budget", async () => {
    const stored = runState("run-4", [task("a", "failed"), task("b", "blocked", ["a"])]);
    const { app, shell, open } = await openAlpha({ "run.status": stored });
    app.updateCurrentWorkItem({ activeRun: stored, activity: [] });
    await resumeRun(app, true);
    await settled();
    expect(shell.sentNamed("run.status").map((line) => line.payload)).toEqual([{ root: alpha.path, run_id: "run-4" }]);
    expect(open.map((entry) => [entry.command, entry.payload])).toEqual([
      ["run.resume", { root: alpha.path, run_id: "run-4", retry_failed: true }],
    ]);
    expect(app.state.work.runsHere).toEqual(["run-4"]);
    expect(app.currentWorkItem()!.activity.map((line) => [line.kind, line.title, line.detail])).toEqual([
      ["run", "Retrying unfinished tasks", "Reopened with a fresh retry budget"],
    ]);
    open[0].end(runState("run-4", [task("a", "merged"), task("b", "merged")]));
    await settled();
    expect(app.state.work.runsHere).toEqual([]);
  });

  it("apply records the commit on the shown run", async () => {
    const merged = runState("run-5", [task("a", "merged")]);
    const { app, native } = await openAlpha({ "run.apply": { applied: true, branch: "main", commit: "abc123def4567890" } });
    const item = app.updateCurrentWorkItem({ activeRun: merged })!;
    await applyRun(app, item.id);
    expect(app.currentWorkItem()!.activeRun).toMatchObject({ applied_branch: "main", applied_commit: "abc123def4567890" });
    expect(app.currentWorkItem()!.busy).toBe(false);
    expect(native.notifications.at(-1)).toEqual({ title: "Korvane", body: "Run changes applied to your workspace." });
  });

  // A failure of an earlier apply does not stand beside the one that worked.
  it("clears a failed apply's banner when it tries again", async () => {
    const merged = runState("run-6", [task("a", "merged")]);
    let refuse = true;
    const { app } = await openAlpha({
      "run.apply": () => (refuse ? new Error("Could not apply the completed run to main.") : { branch: "main", commit: "abc123def4567890" }),
    });
    const item = app.updateCurrentWorkItem({ activeRun: merged })!;
    await applyRun(app, item.id);
    expect(app.state.banner).toBe("Could not apply the completed run to main.");
    refuse = false;
    await applyRun(app, item.id);
    expect([app.state.banner, app.currentWorkItem()!.activeRun?.applied_commit]).toEqual([null, "abc123def4567890"]);
  });
});

describe("past work", () => {
  it("opening the same past run twice reuses the work item made the first time", async () => {
    const stored = runState("run-2026", [task("a", "merged")], { goal: "Earlier work", updated_at: "2026-03-01T08:00:00+00:00" });
    const { app, shell } = await openAlpha({ "run.status": stored });
    const record = { run_id: "run-2026", goal: "Earlier work" };
    await openSavedRun(app, record);
    const opened = app.currentWorkItem()!;
    expect(opened).toMatchObject({
      id: "saved-run-2026",
      title: "Earlier work",
      submittedGoal: "Earlier work",
      messages: ["Earlier work"],
      plan: { goal: "Earlier work", tasks: [stored.tasks.a.spec] },
    });
    expect(app.state.page).toBe("run");

    await app.newWork(alpha.path);
    await openSavedRun(app, record);
    expect(app.state.work.currentWorkId).toBe("saved-run-2026");
    expect(shell.sentNamed("run.status")).toHaveLength(1);
    expect(Object.keys(app.state.work.workItems).filter((id) => id.startsWith("saved-"))).toEqual(["saved-run-2026"]);
    expect(shell.sentNamed("run.start")).toEqual([]);
    expect(shell.sentNamed("run.resume")).toEqual([]);
  });
});

describe("changing the model combination in the composer", () => {
  it.each([
    [
      "to none",
      null,
      "Switch to no model environment? Currently loaded models for “Coder” will be unloaded to free memory.",
      [["fleet.combination.unload", { root: alpha.path, combination_id: combination.id }]],
    ],
    [
      "to another",
      "beef00000002",
      "Switch model environment from “Coder” to “Helper”? Previous models will be unloaded and new models will be loaded into memory.",
      [["fleet.combination.select", { root: alpha.path, combination_id: "beef00000002" }]],
    ],
  ])("asks before switching %s and records the project's choice", async (_name, next, question, calls) => {
    const fleet = {
      combinations: [combination, { id: "beef00000002", name: "Helper" }],
      active_combination_id: combination.id,
      loaded_instances: [],
    };
    const { app, shell, native } = await openAlpha({
      "fleet.status": fleet,
      "fleet.combination.unload": { status: fleet, unloaded: [] },
      "fleet.combination.select": { status: fleet },
    });
    const before = shell.sentNamed("project.combination.set").length;
    await changeCombination(app, next);
    await settled();
    expect(native.confirms.at(-1)).toEqual({ message: question, title: "Switch model environment", kind: "warning" });
    expect(shell.sentNamed("project.combination.set")[before].payload).toEqual({ root: alpha.path, combination_id: next });
    const fleetCalls = shell.sent
      .filter((line) => line.command === "fleet.combination.unload" || line.command === "fleet.combination.select")
      .map((line) => [line.command, line.payload]);
    expect(fleetCalls).toEqual(calls);
    expect(app.state.combinations.switchingCombination).toBe(false);
  });

  it.each([
    ["unloads", { unloaded: ["coder-1", "coder-2"] }, ["Unloading models for the combination…", "Unloaded 2 model instance(s)."]],
    ["cannot unload", new Error("LM Studio is not running."), ["Unloading models for the combination…", "LM Studio is not running."]],
  ] as const)("switching to none logs the unload as the editor's Unload does, when it %s", async (_name, answer, lines) => {
    const { app } = await openAlpha({ "fleet.combination.unload": answer });
    app.set({ setup: { setupLog: [] } });
    await changeCombination(app, null);
    await settled();
    expect(app.state.setup.setupLog.map((line) => line.message)).toEqual(lines);
  });

  it("puts the previous choice back when the switch fails", async () => {
    const { app } = await openAlpha({
      "fleet.status": { combinations: [combination, { id: "beef00000002", name: "Helper" }], active_combination_id: combination.id },
      "fleet.combination.select": () => new Error("LM Studio is not running."),
    });
    await changeCombination(app, "beef00000002");
    expect(app.state.combinations.combinationId).toBe(combination.id);
    expect(app.state.banner).toBe("LM Studio is not running.");
    expect(app.state.combinations.switchingCombination).toBe(false);
  });
});

describe("an installation approved from a notice", () => {
  it("asks a consent that names the script that will run, then runs the repair pass for that component alone", async () => {
    const passes: Array<Record<string, unknown>> = [];
    const { app, shell, native } = await openAlpha({
      "setup.repair_safe": (payload: Record<string, unknown>) => {
        passes.push(payload);
        return { messages: ["lms CLI installed.", "Install LM Studio Desktop later for the GUI."], failures: ["LM Studio server did not start."] };
      },
    });
    expect(installationsOffered()).toBe(true);
    await approveInstallation(app, "lms");
    await settled();
    expect(native.confirms).toEqual([
      { title: "Download lms CLI", kind: "info", message: expect.stringContaining("https://lmstudio.ai/install.sh") },
    ]);
    expect(passes).toEqual([{ root: alpha.path, approved_components: ["lms"] }]);
    expect(app.state.setup.setupLog.map((line) => [line.tone, line.message])).toEqual([
      ["info", "Preparing approved installation: lms…"],
      ["success", "lms CLI installed."],
      ["warning", "Install LM Studio Desktop later for the GUI."],
      ["error", "LM Studio server did not start."],
    ]);
    expect(app.state).toMatchObject({ setup: { actionState: "idle", setupProgress: { active: false, percent: 100 } } });
    // The project's checks are read again once the pass is over.
    const commands = shell.sent.map((line) => line.command);
    expect(commands.lastIndexOf("doctor")).toBeGreaterThan(commands.indexOf("setup.repair_safe"));
  });

  it("sends nothing when the consent is declined, and shows the core's refusal when the pass cannot start", async () => {
    const { app, shell, native } = await openAlpha({
      "setup.repair_safe": () => new Error("A run is active. Stop it before repairing the environment."),
    });
    native.confirmAnswer = false;
    await approveInstallation(app, "OpenCode");
    expect(native.confirms.map((confirm) => confirm.message)).toEqual([expect.stringContaining("https://opencode.ai/install")]);
    expect(shell.sent.map((line) => line.command)).not.toContain("setup.repair_safe");
    expect(app.state.setup.setupLog).toEqual([]);

    native.confirmAnswer = true;
    await approveInstallation(app, "OpenCode");
    await settled();
    expect(shell.sentNamed("setup.repair_safe").map((line) => line.payload)).toEqual([
      { root: alpha.path, approved_components: ["OpenCode"] },
    ]);
    expect(app.state.banner).toBe("A run is active. Stop it before repairing the environment.");
    expect(app.state.setup.setupLog.at(-1)).toMatchObject({ tone: "error", message: "A run is active. Stop it before repairing the environment." });
    expect(app.state).toMatchObject({ setup: { actionState: "idle", setupProgress: { active: false } } });
  });
});
