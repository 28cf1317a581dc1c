// What the run board derives from a run state: waves, the head's title,
// counts and actions, stage strips, clocks and verdicts, and the rail's
// capacity and model lanes.
import { describe, expect, it } from "vitest";
import type { RunState, TaskRuntime } from "../../lib/protocol";
import { runOf, task } from "../../test/runs";
import { combinationLabel, loadPlanFromStatus } from "../combinations/combinations";
import { unreachableFleet } from "../environment/health";
import {
  boardActions,
  boardCounts,
  boardTitle,
  capacityGauge,
  dependencyWaves,
  durationText,
  elapsedSeconds,
  modelLanes,
  bannerAfterServerReturn,
  boardServerNotice,
  pastWorkSummary,
  runClock,
  clockRuns,
  latestSteps,
  planLock,
  archiveHeading,
  retriesOf,
  schedulerText,
  planStatusLine,
  railState,
  runFacts,
  stageStrip,
  statusTone,
  taskOrder,
  validationSummary,
  overviewFacts,
  reviewText,
  waveHead,
  attemptLines,
  changePlace,
  changeText,
  statusLabel,
} from "./runFacts";

const ids = (waves: TaskRuntime[][]) => waves.map((wave) => wave.map((entry) => entry.spec.id));

describe("dependency waves", () => {
  it("groups tasks by depth in plan order, ignoring dependencies outside the run", () => {
    const run = runOf([
      task("api", "pending", ["scheduler", "templates"]),
      task("schema", "merged"),
      task("scheduler", "running", ["schema"]),
      task("docs", "ready", ["elsewhere"]),
      task("templates", "ready", ["schema"]),
    ]);
    expect(ids(dependencyWaves(run))).toEqual([["schema", "docs"], ["scheduler", "templates"], ["api"]]);
  });

  it("numbers each task by its place in the run, whatever its wave, in each new state", () => {
    const run = runOf([task("api", "pending", ["schema"]), task("schema", "merged"), task("docs", "ready", ["toString"])]);
    expect(ids(dependencyWaves(run))).toEqual([["schema", "docs"], ["api"]]);
    expect([...taskOrder(run)]).toEqual([["api", 0], ["schema", 1], ["docs", 2]]);
    const { api, ...rest } = run.tasks;
    const next = { ...run, tasks: { ...rest, api } };
    expect([...taskOrder(next)]).toEqual([["schema", 0], ["docs", 1], ["api", 2]]);
    expect(ids(dependencyWaves(next))).toEqual([["schema", "docs"], ["api"]]);
  });

  it("draws a plan with a cycle instead of looping", () => {
    const run = runOf([task("a", "pending", ["b"]), task("b", "pending", ["a"]), task("c", "pending", ["c"])]);
    expect(ids(dependencyWaves(run)).flat().sort()).toEqual(["a", "b", "c"]);
  });

  it.each([
    [[task("a", "merged")], 0, { title: "1 task", detail: "no dependencies · complete" }],
    [
      [task("a", "running"), task("b", "ready"), task("c", "validating")],
      1,
      { title: "3 tasks eligible for parallel work", detail: "waits for wave 1 · starts follow current target · 2 running now" },
    ],
    // Ended with nothing merged is not complete.
    [[task("a", "failed"), task("b", "blocked")], 2, { title: "2 tasks", detail: "waits for wave 2 · 1 blocked · ended, 2 not merged" }],
    [[task("a", "merged"), task("b", "blocked")], 2, { title: "2 tasks", detail: "waits for wave 2 · 1 blocked · ended, 1 not merged" }],
    // What ended no longer waits for a slot.
    [[task("a", "merged"), task("b", "running"), task("c", "ready")], 1, { title: "2 of 3 tasks eligible for parallel work", detail: "waits for wave 1 · starts follow current target · 1 running now" }],
    [[task("a", "blocked"), task("b", "ready")], 2, { title: "1 of 2 tasks eligible for parallel work", detail: "waits for wave 2 · 1 blocked" }],
  ])("heads a wave %#", (wave, index, expected) => {
    expect(waveHead(wave, index)).toEqual(expected);
  });
});

describe("a run's successive states", () => {
  // The core sends each change as a new state of the same run: what was
  // read from the state before must not stand for the next one.
  const next = (run: RunState, id: string, status: string, dependsOn?: string[]): RunState => {
    const changed = { ...run.tasks[id], status } as TaskRuntime;
    if (dependsOn) changed.spec = { ...changed.spec, depends_on: dependsOn };
    return { ...run, tasks: { ...run.tasks, [id]: changed } };
  };

  it.each([
    ["a merge", "b", "merged", undefined, { merged: 2, active: 0, complete: false }, [["a", "b"], ["c"]]],
    ["a later task's merge", "c", "merged", undefined, { merged: 2, active: 1, complete: false }, [["a", "b"], ["c"]]],
    ["a new dependency", "b", "pending", ["c"], { merged: 1, active: 0, complete: false }, [["a"], ["c"], ["b"]]],
  ])("reads %s from the new state, the old one unchanged", (_, id, status, dependsOn, counts, waves) => {
    const first = runOf([task("a", "merged"), task("b", "running"), task("c", "pending", ["a"])]);
    const before = { facts: runFacts(first, true), waves: ids(dependencyWaves(first)) };
    const second = next(first, id, status, dependsOn);
    expect(runFacts(second, true)).toMatchObject(counts);
    expect(ids(dependencyWaves(second))).toEqual(waves);
    expect({ facts: runFacts(first, true), waves: ids(dependencyWaves(first)) }).toEqual(before);
    // The same state read twice, with and without this page running it.
    expect(runFacts(second, false).stopped).toBe(!counts.complete);
    expect(runFacts(second, true).stopped).toBe(false);
  });

  it("reads every task of a finished run once it ends", () => {
    const run = runOf([task("a", "merged"), task("b", "reviewing")]);
    expect(runFacts(run, false)).toMatchObject({ complete: false, allMerged: false, stopped: true });
    expect(runFacts(next(run, "b", "merged"), false)).toMatchObject({ complete: true, allMerged: true, stopped: false, merged: 2 });
  });
});

describe("the board's head", () => {
  const labels = (run: RunState, runningHere: boolean, paused = false) =>
    boardActions(run, runFacts(run, runningHere), paused).map((action) =>
      "label" in action ? action.label : action.kind,
    );

  it("treats a run whose tasks are all blocked or failed as complete and offers a retry", () => {
    const run = runOf([task("a", "failed"), task("b", "blocked"), task("c", "blocked")]);
    const facts = runFacts(run, true);
    expect(facts.complete).toBe(true);
    expect(boardTitle(facts)).toBe("Run finished with tasks needing attention");
    expect(labels(run, true)).toEqual(["Retry 3 unfinished tasks"]);
    expect(labels(runOf([task("a", "merged"), task("b", "needs_manual_resolution")]), false)).toEqual([
      "Retry 1 unfinished task",
    ]);
  });

  it("shows a retry the core has not yet taken up as under way, not as an offer", () => {
    const run = runOf([task("a", "failed"), task("b", "merged")]);
    const asked = boardActions(run, runFacts(run, true), false, true);
    expect(asked).toEqual([{ kind: "retry", label: "Retrying 1 unfinished task…", pending: true }]);
    expect(boardActions(run, runFacts(run, false), false, false)).toEqual([
      { kind: "retry", label: "Retry 1 unfinished task", pending: false },
    ]);
  });

  it("offers Pause and Abort while this page runs it, Resume run once it stopped", () => {
    const run = runOf([task("a", "merged"), task("b", "running"), task("c", "ready"), task("d", "pending", ["b"])]);
    const here = runFacts(run, true);
    expect(boardTitle(here)).toBe("Running");
    expect(boardCounts(here)).toBe("1/4 merged · 1 active · 1 ready");
    expect(labels(run, true)).toEqual(["Pause", "abort"]);
    expect(labels(run, true, true)).toEqual(["Resume", "abort"]);

    const elsewhere = runFacts(run, false);
    expect(boardTitle(elsewhere)).toBe("Stopped");
    expect(boardCounts(elsewhere)).toBe("1/4 merged · 1 active · 1 ready · not running");
    expect(labels(run, false)).toEqual(["resume"]);
  });

  it("shows an applied and pushed run as a badge with no apply button", () => {
    const merged = [task("a", "merged"), task("b", "merged")];
    expect(labels(runOf(merged), false)).toEqual(["apply"]);
    expect(boardTitle(runFacts(runOf(merged), false))).toBe("All work merged");
    const pushed = runOf(merged, {
      applied_branch: "main",
      applied_commit: "0123456789abcdef",
      pushed_remote: "origin",
      pushed_branch: null,
    });
    expect(labels(pushed, false)).toEqual(["Pushed to origin/main · 01234567"]);
    expect(labels(runOf(merged, { applied_commit: "fedcba9876543210", applied_branch: null }), false)).toEqual([
      "Applied to workspace · fedcba98",
    ]);
  });
});

describe("a task's row", () => {
  const started = { attempt_started_at: "2026-03-01T08:00:00+00:00" };
  it.each([
    ["pending", {}, ["active", "todo", "todo", "todo", "todo", "todo"]],
    ["validating", {}, ["done", "done", "done", "active", "todo", "todo"]],
    ["merged", {}, ["done", "done", "done", "done", "done", "done"]],
    // A failed task marks the stage it stopped at, not the first one.
    ["failed", {}, ["failed", "todo", "todo", "todo", "todo", "todo"]],
    ["failed", { ...started, failure_type: "model_error" }, ["done", "done", "failed", "todo", "todo", "todo"]],
    ["failed", { ...started, failure_type: "timeout" }, ["done", "done", "failed", "todo", "todo", "todo"]],
    ["failed", started, ["done", "done", "failed", "todo", "todo", "todo"]],
    ["failed", { ...started, failure_type: "validation_failure" }, ["done", "done", "done", "failed", "todo", "todo"]],
    ["failed", { ...started, failure_type: "timeout", validation_passed: false }, ["done", "done", "done", "failed", "todo", "todo"]],
    ["failed", { ...started, failure_type: "review_rejection" }, ["done", "done", "done", "done", "failed", "todo"]],
    ["failed", { failure_type: "dependency_problem" }, ["failed", "todo", "todo", "todo", "todo", "todo"]],
    ["needs_manual_resolution", started, ["done", "done", "done", "done", "done", "failed"]],
    // Aborted while its agent ran: no failure kind and no clock, but an attempt was admitted.
    ["failed", { attempts: 1, failure: "run aborted by user" }, ["done", "done", "failed", "todo", "todo", "todo"]],
    ["failed", { attempts: 0, failure: "run aborted by user" }, ["failed", "todo", "todo", "todo", "todo", "todo"]],
    ["retrying", {}, ["todo", "todo", "todo", "todo", "todo", "todo"]],
    ["blocked", {}, null],
  ])("stage strip of %s with %j", (status, fields, marks) => {
    expect(stageStrip(task("a", status, [], fields as Partial<TaskRuntime>))).toEqual(marks);
  });

  it("keeps a running or retrying attempt's clock going from its start", () => {
    const started = "2026-03-01T08:00:00+00:00";
    const at = Date.parse(started) + 95_000;
    expect(elapsedSeconds(task("a", "retrying", [], { wall_seconds: 10, attempt_started_at: started }), at)).toBe(105);
    expect(elapsedSeconds(task("a", "running", [], { attempt_started_at: started }), at)).toBe(95);
    expect(elapsedSeconds(task("a", "running", [], { attempt_started_at: "not a time", wall_seconds: 4 }), at)).toBe(4);
    expect(elapsedSeconds(task("a", "merged", [], { wall_seconds: 12.5, attempt_started_at: started }), at)).toBe(12.5);
    expect(elapsedSeconds(task("a", "pending"), at)).toBeNull();
  });

  // A task's time runs from its start to its end: it neither blanks nor
  // steps back as the agent's attempt gives way to validation and review.
  it("times a task from its start to its end, through every stage", () => {
    const started_at = "2026-03-01T08:00:00+00:00";
    const start = Date.parse(started_at);
    const shown = (["running", "validating", "reviewing"] as const).map((status, i) =>
      elapsedSeconds(task("a", status, [], { started_at, wall_seconds: 100, attempt_started_at: status === "running" ? started_at : null }), start + (120 + i) * 1000),
    );
    expect(shown).toEqual([120, 121, 122]);
    expect(elapsedSeconds(task("a", "merged", [], { started_at, ended_at: "2026-03-01T08:02:03+00:00", wall_seconds: 100 }), start + 999_000)).toBe(123);
    // Ended without a stamp (interrupted, its budget spent): the attempts' own time.
    expect(elapsedSeconds(task("a", "failed", [], { started_at, wall_seconds: 30 }), start + 999_000)).toBe(30);
  });

  it("stops a run's clocks at the core's last word once it stopped or finished", () => {
    const run = runOf([task("a", "pending")], { updated_at: "2026-03-01T08:05:00+00:00" });
    const now = Date.parse("2026-03-01T09:00:00+00:00");
    expect(runClock(run, { complete: false, stopped: false }, now)).toBe(now);
    expect(runClock(run, { complete: false, stopped: true }, now)).toBe(Date.parse("2026-03-01T08:05:00+00:00"));
    expect(runClock(run, { complete: true, stopped: false }, now)).toBe(Date.parse("2026-03-01T08:05:00+00:00"));
    expect([clockRuns(task("a", "pending")), clockRuns(task("a", "pending", [], { started_at: "x" })), clockRuns(task("a", "merged", [], { started_at: "x" }))]).toEqual([false, true, false]);
  });

  it("takes each task's newest step from the feed", () => {
    const line = (taskId: string, kind: "step" | "status", title: string) => ({ taskId, taskTitle: "", kind, title, detail: "", tone: "info" as const, id: title, time: "" });
    const steps = latestSteps([line("a", "step", "read a"), line("b", "step", "read b"), line("a", "step", "write a"), line("a", "status", "validating")]);
    expect([...steps]).toEqual([["a", "write a"], ["b", "read b"]]);
  });

  it.each([
    [null, "—"],
    [Number.NaN, "—"],
    [-1, "—"],
    [0.4, "0s"],
    [59.6, "1m 0s"],
    [61, "1m 1s"],
    [3725, "1h 2m 5s"],
  ])("duration %s reads %s", (seconds, text) => {
    expect(durationText(seconds as number | null)).toBe(text);
  });

  it.each([
    [{}, "Validation pending", "The project validator has not finished."],
    [{ validation_exit_code: 0, validation_command: ["npm", "test"] }, "Validation passed", "Ran npm test."],
    [{ validation_exit_code: 2, validation_command: ["pytest", "-q"] }, "Validation failed", "Ran pytest -q — exit 2."],
    [
      { validation_passed: false, validation_exit_code: 0, validation_command: ["make"], validation_detail: "3 failed" },
      "Validation failed",
      "Ran make — 3 failed.",
    ],
    [{ validation_passed: true }, "Validation passed", "No automated test suite was detected in this project."],
  ])("validation of %j", (fields, title, detail) => {
    expect(validationSummary(task("a", "merged", [], fields as Partial<TaskRuntime>))).toEqual({ title, detail });
  });

  it.each([
    ["a task never started", "pending", {}, []],
    ["a first attempt under way", "running", { attempts: 1 }, ["Attempt 1 · in progress"]],
    [
      "a retry under way",
      "running",
      { attempts: 2, attempt_history: [{ attempt: 1, outcome: "validation_failure" }] },
      ["Attempt 1 · validation_failure", "Attempt 2 · in progress"],
    ],
    ["an attempt ended and recorded", "merged", { attempts: 1, attempt_history: [{ attempt: 1, outcome: "1 passed" }] }, ["Attempt 1 · 1 passed"]],
    ["an attempt being reviewed", "reviewing", { attempts: 1, attempt_history: [{ attempt: 1, outcome: "1 passed" }] }, ["Attempt 1 · 1 passed"]],
    ["entries without numbers or outcomes", "failed", { attempt_history: [{}, {}] }, ["Attempt 1 · recorded", "Attempt 2 · recorded"]],
  ])("the events of %s", (_, status, fields, lines) => {
    expect(attemptLines(task("a", status, [], fields as Partial<TaskRuntime>))).toEqual(lines);
  });

  // A task sent back for another attempt keeps its last attempt's verdicts
  // until this one reaches them: they are not shown as its own.
  const failedAttempt = { validation_passed: false, validation_command: ["pytest"], review_approved: false, reviewer_instance: "coder-2" };
  it.each([
    ["running", "Validation pending", "The project validator has not finished this attempt. The previous attempt's validation failed.", "Pending", "Pending validation"],
    ["retrying", "Validation pending", "The project validator has not finished this attempt. The previous attempt's validation failed.", "Pending", "Pending validation"],
    ["validating", "Validation pending", "The project validator has not finished this attempt. The previous attempt's validation failed.", "Pending", "Pending validation"],
    ["reviewing", "Validation failed", "Ran pytest.", "Rejected", "coder-2"],
    ["failed", "Validation failed", "Ran pytest.", "Rejected", "coder-2"],
  ])("a %s task after a failed attempt", (status, title, detail, review, reviewer) => {
    const retried = task("a", status as TaskRuntime["status"], [], failedAttempt as Partial<TaskRuntime>);
    expect(validationSummary(retried)).toEqual({ title, detail });
    expect([reviewText(retried), overviewFacts(retried).reviewer]).toEqual([review, reviewer]);
  });

  // A task that ended before a step says so, rather than that it is to come.
  it.each([
    ["failed", { model: "Not routed", reviewer: "Not reviewed", routing: "This task ended before it was routed." }, "Not reviewed"],
    ["blocked", { model: "Not routed", reviewer: "Not reviewed", routing: "This task ended before it was routed." }, "Not reviewed"],
    ["pending", { model: "Pending routing", reviewer: "Pending validation", routing: "Routing happens when this task is admitted." }, "Pending"],
  ])("the overview of a %s task that was never routed", (status, facts, review) => {
    const unrouted = task("a", status as TaskRuntime["status"]);
    expect(overviewFacts(unrouted)).toEqual(facts);
    expect(reviewText(unrouted)).toBe(review);
  });

  // An empty change merges like any other; the row and the Changes tab say
  // it was empty, and where a change is once its worktree is gone.
  it.each([
    ["running in its worktree", "running", { worktree: "/w/a", branch: "k/a" }, "running", null,
      { worktree: "/w/a", branch: "k/a", note: "Detailed file changes are in the task worktree and on its branch." }],
    ["merged with two files", "merged", { branch: "k/a", files_changed: 2 }, "merged", "2 files changed",
      { worktree: "Removed after merge", branch: "k/a", note: "Detailed file changes remain in the Git history of k/a." }],
    ["merged with nothing changed", "merged", { branch: "k/a", files_changed: 0 }, "merged · no changes", "No files changed",
      { worktree: "Removed after merge", branch: "k/a", note: "Detailed file changes remain in the Git history of k/a." }],
    ["merged before the core counted files", "merged", { branch: "k/a" }, "merged", null,
      { worktree: "Removed after merge", branch: "k/a", note: "Detailed file changes remain in the Git history of k/a." }],
    ["never started", "pending", {}, "pending", null, { worktree: "Not created", branch: "Not created", note: "This task has made no change yet." }],
  ])("the change of a task %s", (_, status, fields, label, counted, place) => {
    const entry = task("a", status, [], fields as Partial<TaskRuntime>);
    expect([statusLabel(entry), changeText(entry), changePlace(entry)]).toEqual([label, counted, place]);
  });
});

describe("the rail", () => {
  it("says when the adaptive scheduler is measuring headroom", () => {
    const run = runOf([], { target_concurrency: 2, parallel_limit: 8 });
    expect(capacityGauge(run, 2, 1)).toMatchObject({ targetWidth: 25, runningWidth: 100, measuringHeadroom: true });
    expect(capacityGauge(run, 1, 1).measuringHeadroom).toBe(false);
    expect(capacityGauge({ ...run, scheduler: "fixed" }, 2, 1).measuringHeadroom).toBe(false);
    expect(capacityGauge(runOf([], { target_concurrency: 9, parallel_limit: 4 }), 20, 0)).toMatchObject({
      targetWidth: 100,
      runningWidth: 100,
    });
  });

  it("draws one lane per loaded instance, else per instance the run started with", () => {
    const run = runOf([task("a", "running", [], { assigned_instance: "coder-1" }), task("b", "merged", [], { assigned_instance: "coder-1" })], {
      fleet_topology: { instances: [{ instance_id: "old-1", model_key: "x/old", roles: ["reviewer"] }] },
    });
    const fleet = {
      loaded_instances: [
        { instance_id: "coder-1", model_key: "qwen/coder-14b", capability_tier: "strong", roles: ["reviewer", "planner", "worker"], parallel_limit: 4, queued_requests: 2 },
        { instance_id: "plan-1", model_key: "planner", roles: ["planner"] },
      ],
    };
    expect(modelLanes(run, fleet)).toMatchObject([
      { instanceId: "coder-1", model: "coder-14b", running: 1, target: 4, fill: 25, roles: ["Planning", "Coding", "Review"], state: "Writing code", queued: 2 },
      { instanceId: "plan-1", model: "planner", running: 0, target: 1, state: "Planning only", queued: null },
    ]);
    expect(modelLanes(run, null)).toMatchObject([{ instanceId: "old-1", model: "old", state: "Ready to review" }]);
  });

  it("counts a single-model run's tasks, which name the model, on that model's loaded instance", () => {
    const run = runOf([
      task("a", "running", [], { assigned_instance: "qwen/coder-14b", assigned_model: "qwen/coder-14b" }),
      task("b", "reviewing", [], { assigned_instance: "qwen/coder-14b", assigned_model: "qwen/coder-14b" }),
      task("c", "running", [], { assigned_instance: "other-1", assigned_model: "qwen/coder-14b" }),
    ]);
    const fleet = {
      loaded_instances: [
        { instance_id: "coder-14b", model_key: "qwen/coder-14b", roles: ["worker"], admission_target: 4 },
        { instance_id: "other-1", model_key: "x/other", roles: ["worker"] },
      ],
    };
    // Running 3 in the gauge: 2 on the model's instance, 1 on the instance it names.
    expect(modelLanes(run, fleet).map((lane) => [lane.instanceId, lane.running, lane.target])).toEqual([
      ["coder-14b", 2, 4],
      ["other-1", 1, 1],
    ]);
  });
});

describe("a failed run reads as failed on the plan and the rail", () => {
  const failed = runOf([task("a", "failed"), task("b", "blocked"), task("c", "merged")]);
  const merged = runOf([task("a", "merged")]);
  const running = runOf([task("a", "running"), task("b", "ready")]);
  const executing = "Workers are executing this plan; start a new conversation to change it.";
  it.each([
    ["all merged", merged, false, false, "Finished", "This plan has completed. Describe your next change below to plan further.", "Completed plan (locked)"],
    [
      "finished with unmerged tasks",
      failed,
      false,
      false,
      "Finished with problems",
      "This plan's run finished with 2 of 3 tasks needing attention. Retry them on the board, or describe your next change below.",
      "Finished plan (locked)",
    ],
    ["running here", running, true, false, "Running", executing, "Locked while the run is active"],
    ["paused here", running, true, true, "Admissions paused", executing, "Locked while the run is active"],
    // No core drives it: nothing executes it, whatever its tasks last read.
    [
      "interrupted",
      running,
      false,
      false,
      "Stopped",
      "This plan's run stopped before it finished. Resume it on the board to go on, or start new work to change it.",
      "Locked until the run is resumed",
    ],
  ])("%s", (_name, run, here, paused, rail, line, mark) => {
    const facts = runFacts(run, here);
    expect(railState(facts, paused)).toBe(rail);
    expect(planStatusLine(!facts.complete, facts)).toBe(line);
    expect(planLock(!facts.complete, facts).mark).toBe(mark);
  });

  it("keeps the plan's own line while there is no run", () => {
    expect(planStatusLine(false, null)).toBe("Review and edit here, or send a message below to change it.");
  });
});

describe("the server stopping under a run", () => {
  const outage = { backend: "LM Studio", detail: "Could not connect to http://127.0.0.1:1234 (connection refused)." };
  const live = runFacts(runOf([task("a", "running")]), true);
  const stopped = runFacts(runOf([task("a", "running")]), false);
  const failed = runFacts(runOf([task("a", "failed")]), false);

  it("shows the server's state on a board that still runs, and nothing once it answers", () => {
    expect(boardServerNotice(outage, live)).toBe(
      "LM Studio is not answering: Could not connect to http://127.0.0.1:1234 (connection refused). Workers and reviews wait on it; start LM Studio's local server (Environment → Setup) and the run goes on.",
    );
    expect(boardServerNotice(null, live)).toBeNull();
    expect(boardServerNotice(outage, stopped)).toBeNull();
    expect(boardServerNotice(outage, failed)).toBeNull();
  });

  it.each([
    ["no run, no plan", null, false, "LM Studio is answering again. Send your goal again to plan it."],
    ["a plan", null, true, "LM Studio is answering again. Start the run again when you are ready."],
    ["a stopped run", stopped, true, "LM Studio is answering again. Use Resume run to pick the run up again."],
    ["a failed run", failed, true, "LM Studio is answering again. Use Retry on the board to run the unfinished tasks again."],
    ["a live run", live, true, "LM Studio is answering again. The run goes on."],
  ])("replaces a connection failure's banner when the server is back: %s", (_name, facts, hasPlan, text) => {
    expect(bannerAfterServerReturn(outage.detail, "LM Studio", { facts, hasPlan })).toBe(text);
  });

  it("leaves every other banner alone", () => {
    expect(bannerAfterServerReturn("The plan could not be saved.", "LM Studio", { facts: null, hasPlan: false })).toBe(
      "The plan could not be saved.",
    );
    expect(bannerAfterServerReturn(null, "LM Studio", { facts: null, hasPlan: false })).toBeNull();
  });

  it("marks no lane as working while the server does not answer", () => {
    const run = runOf([task("a", "running", [], { assigned_instance: "coder" })]);
    const fleet = { loaded_instances: [{ instance_id: "coder", model_key: "coder", roles: ["worker"] }] };
    expect(modelLanes(run, fleet, { serverDown: true })[0].state).toBe("Server not answering");
    expect(modelLanes(run, fleet, { serverDown: false })[0].state).toBe("Writing code");
  });

  it.each([
    ["executing", {}, ["Writing code", "Ready to code"]],
    ["stopped", { stopped: true }, ["Run stopped", "Ready to code"]],
    ["stopped, server down", { stopped: true, serverDown: true }, ["Server not answering", "Server not answering"]],
  ])("names what a lane does while its run is %s", (_name, conditions, states) => {
    const run = runOf([task("a", "running", [], { assigned_instance: "coder-1" })]);
    const fleet = {
      loaded_instances: [
        { instance_id: "coder-1", model_key: "coder", roles: ["worker"] },
        { instance_id: "coder-2", model_key: "coder", roles: ["worker"] },
      ],
    };
    const lanes = modelLanes(run, fleet, conditions);
    expect(lanes.map((lane) => lane.state)).toEqual(states);
    // The lane still counts the task the run records on it, as the gauge does.
    expect(lanes.map((lane) => lane.running)).toEqual([1, 0]);
  });

  // A single-model run has no topology; the health poll empties the fleet's
  // listing while the server is down.
  const single = runOf(
    [
      task("a", "running", [], { assigned_instance: "coder", assigned_model: "coder" }),
      task("b", "merged", [], { assigned_instance: "coder", assigned_model: "coder" }),
      task("c", "pending"),
    ],
    { fleet_topology: {}, planner_model: "coder", reviewer_model: null },
  );
  const unreachable = unreachableFleet({ loaded_instances: [{ instance_id: "coder", model_key: "coder", roles: ["worker"] }] });
  it.each([
    ["server down", true, [{ instanceId: "coder", model: "coder", running: 1, target: 4, roles: ["Planning", "Coding", "Review"], state: "Server not answering" }]],
    ["listing failed", false, [{ instanceId: "coder", model: "coder", running: 1, target: 4, roles: ["Planning", "Coding", "Review"], state: "Writing code" }]],
  ])("keeps a single-model run's lane when nothing is listed: %s", (_name, down, lanes) => {
    expect(modelLanes(single, unreachable, { serverDown: down })).toMatchObject(lanes);
  });

  it("draws no lane for a run none of whose tasks was given a model yet", () => {
    expect(modelLanes(runOf([task("a", "ready")]), null, { serverDown: true })).toEqual([]);
  });

  const combination = (capacity: string, models: string[]) => ({
    id: "c3d4e5f6a1b2",
    name: "Local coder",
    capacity,
    models: models.map((model) => ({ model })),
  });
  const listing = { loaded_instances: [{ instance_id: "coder", model_key: "coder" }] };
  it.each([
    ["no models, server up", combination("missing", []), listing, null, "✓ Local coder (Loaded · Uncalibrated)"],
    ["loaded and measured", combination("current", ["coder"]), listing, null, "✓ Local coder (Loaded · Measured)"],
    ["a model not loaded", combination("current", ["coder", "helper"]), listing, null, "○ Local coder (Measured)"],
    ["no models, server down", combination("missing", []), unreachableFleet(listing), "LM Studio", "○ Local coder (Uncalibrated · LM Studio not running)"],
    ["measured, server down", combination("current", ["coder"]), listing, "LM Studio", "○ Local coder (Measured · LM Studio not running)"],
  ])("names the composer's combination as the server stands: %s", (_name, entry, fleet, down, label) => {
    expect(combinationLabel(entry, fleet, down)).toBe(label);
  });
});

describe("past work", () => {
  // The core lists a run nothing drives as resumable, not running.
  it.each([
    ["RESUMABLE", "warning"],
    ["RUNNING", "accent"],
    ["COMPLETED", "success"],
    ["FAILED", "error"],
  ])("a run listed %s reads in tone %s", (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });

  it("counts runs, merged tasks and fully completed runs", () => {
    expect(
      pastWorkSummary([
        { run_id: "a", status: "COMPLETED", merged: 3, tasks: 3 },
        { run_id: "b", status: "FAILED", merged: 2, tasks: 4 },
        { run_id: "c", status: "RESUMABLE", merged: 1, tasks: 1 },
      ]),
    ).toEqual({ badge: "2/3 successful", line: "3 runs · 6/8 tasks merged · 2 fully completed" });
    expect(pastWorkSummary([{ run_id: "a", status: "completed", merged: 0, tasks: 0 }])).toEqual({
      badge: "All merged",
      line: "1 run · 0/0 tasks merged · 1 fully completed",
    });
  });

  // A run still going has neither succeeded nor failed.
  it.each([
    [["COMPLETED", "RUNNING"], "All merged · 1 running"],
    [["COMPLETED", "FAILED", "RUNNING"], "1/2 successful · 1 running"],
    [["RUNNING"], "1 running"],
  ])("badges %j as %s", (statuses, badge) => {
    const records = statuses.map((status, i) => ({ run_id: `r${i}`, status, merged: status === "COMPLETED" ? 1 : 0, tasks: 1 }));
    expect(pastWorkSummary(records).badge).toBe(badge);
  });
});

describe("what a finished run is called", () => {
  const aborted = { failure: "run aborted by user", attempts: 1 };
  it.each<[string, TaskRuntime[], string, string, string, string]>([
    ["all merged", [task("a", "merged")], "All work merged", "Finished", "Completed plan (locked)", "Work complete"],
    ["a task failed", [task("a", "merged"), task("b", "failed")], "Run finished with tasks needing attention", "Finished with problems", "Finished plan (locked)", "Work finished"],
    ["aborted", [task("a", "merged"), task("b", "failed", [], aborted)], "Run aborted", "Aborted", "Finished plan (locked)", "Work aborted"],
  ])("%s", (_name, tasks, title, rail, lock, archive) => {
    const run = runOf(tasks);
    const facts = runFacts(run, false);
    expect([boardTitle(facts), railState(facts, false), planLock(false, facts).mark, archiveHeading(run)]).toEqual([title, rail, lock, archive]);
  });

  it("counts a task's retries as its attempts after the first, and names a saved run's target as a target", () => {
    expect(retriesOf(task("a", "failed", [], { attempts: 3, retry_count: 0 }))).toBe(2);
    expect(retriesOf(task("a", "merged", [], { attempts: 1, retry_count: 0 }))).toBe(0);
    expect(schedulerText(runOf([task("a", "merged")], { scheduler: "adaptive", target_concurrency: 4 }))).toBe("adaptive · target 4");
  });
});

describe("the load plan after selecting a combination", () => {
  it("replaces instances loaded with the wrong context and leaves other models alone", () => {
    const plan = loadPlanFromStatus({
      configured_models: [
        { model: "coder", instances: 1, context_length: 65536 },
        { model: "helper", instances: 2 },
      ],
      loaded_instances: [
        { instance_id: "coder-1", model_key: "coder", context_length: 32768 },
        { instance_id: "coder-2", model_key: "coder", context_length: 32768 },
        { instance_id: "helper-1", model_key: "helper", context_length: 8192 },
        { instance_id: "other-1", model_key: "other" },
      ],
    });
    expect(plan).toEqual({
      unload: ["coder-1", "coder-2"],
      load: [
        { model: "coder", contextLength: 65536 },
        { model: "helper", contextLength: null },
      ],
    });
  });
});
