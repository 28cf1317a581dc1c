// What the run board derives from a run state: waves, the head's title,
// counts and actions, stage strips, clocks and verdicts, and the rail's
// capacity and model lanes.
import { describe, expect, it } from "vitest";
import type { RunState, TaskRuntime } from "../lib/protocol";
import { runOf, task } from "../test/runs";
import { loadPlanFromStatus } from "./combinations";
import {
  boardActions,
  boardCounts,
  boardTitle,
  capacityGauge,
  dependencyWaves,
  durationText,
  elapsedSeconds,
  modelLanes,
  pastWorkSummary,
  runFacts,
  stageStrip,
  validationSummary,
  waveHead,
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

  it("draws a plan with a cycle instead of looping", () => {
    const run = runOf([task("a", "pending", ["b"]), task("b", "pending", ["a"]), task("c", "pending", ["c"])]);
    expect(ids(dependencyWaves(run)).flat().sort()).toEqual(["a", "b", "c"]);
  });

  it.each([
    [[task("a", "merged")], 0, { title: "1 task eligible for parallel work", detail: "no dependencies · complete" }],
    [
      [task("a", "running"), task("b", "ready"), task("c", "validating")],
      1,
      { title: "3 tasks eligible for parallel work", detail: "waits for wave 1 · starts follow current target · 2 running now" },
    ],
    [[task("a", "failed"), task("b", "blocked")], 2, { title: "2 tasks eligible for parallel work", detail: "waits for wave 2 · starts follow current target · complete" }],
  ])("heads a wave %#", (wave, index, expected) => {
    expect(waveHead(wave, index)).toEqual(expected);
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
  it.each([
    ["pending", ["active", "todo", "todo", "todo", "todo", "todo"]],
    ["validating", ["done", "done", "done", "active", "todo", "todo"]],
    ["merged", ["done", "done", "done", "done", "done", "done"]],
    ["failed", ["failed", "todo", "todo", "todo", "todo", "todo"]],
    ["needs_manual_resolution", ["failed", "todo", "todo", "todo", "todo", "todo"]],
    ["retrying", ["todo", "todo", "todo", "todo", "todo", "todo"]],
    ["blocked", null],
  ])("stage strip of %s", (status, marks) => {
    expect(stageStrip(status)).toEqual(marks);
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
});

describe("past work", () => {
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
