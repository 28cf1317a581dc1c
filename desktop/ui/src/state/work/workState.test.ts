// The page state's work and event rules as pure functions: a core event
// turns one state into the next and names its effects, and a run is adopted
// by one rule whether it was started or resumed.
import { describe, expect, it } from "vitest";
import { eventRecord } from "../../lib/coreClient";
import { projectInfo } from "../../test/harness";
import { runOf, task } from "../../test/runs";
import { applyCoreEvent } from "../shared/events";
import { initialState } from "../shared/initial";
import type { AppState } from "../shared/types";
import { createWorkItem } from "./workItems";
import { adoptRun, beginPlanning, releaseRun, removeWork, storeWork, workItemOfRun } from "./workState";
import { mergeState } from "../shared/store";

const alpha = projectInfo("/work/alpha");
const NOW = new Date(2026, 2, 1, 8, 30, 0);

function deepFreeze<T>(value: T): T {
  if (value && typeof value === "object" && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const inner of Object.values(value)) deepFreeze(inner);
  }
  return value;
}

function stateWith(...ids: string[]): AppState {
  let state = initialState({ memory: null, theme: "system", automaticUpdates: true, firstLaunchSeen: true });
  for (const id of ids) state = storeWork({ ...createWorkItem(alpha, 1), id })(state);
  return mergeState(state, { work: { currentWorkId: ids[0] ?? null } });
}

describe("a core event", () => {
  it("gives the next state and its effects, leaving the state it was given as it was", () => {
    const run = runOf([task("a", "merged"), task("b", "failed")], { run_id: "run-1", goal: "Add reminders" });
    // "owner" started the run; "other" is on screen when it ends.
    const before = deepFreeze(mergeState(adoptRun("owner", run)(stateWith("owner", "other")), { work: { currentWorkId: "other" } }));
    const event = eventRecord("run.failed", { state: run });

    const outcome = applyCoreEvent(before, event, NOW);
    expect(applyCoreEvent(before, event, NOW)).toEqual(outcome);
    expect(outcome.state.work.runsHere).toEqual([]);
    expect(outcome.state.work.workItems.owner.activity.map((line) => [line.title, line.detail, line.time])).toEqual([
      ["Run finished with problems", "1/2 tasks merged", "08:30:00"],
    ]);
    expect(outcome.state.work.workItems.other).toBe(before.work.workItems.other);
    expect(outcome.effects).toEqual([
      { kind: "refreshPastRuns", project: alpha },
      { kind: "notify", title: "Korvane run needs attention", body: "alpha · 1/2 merged · Add reminders" },
    ]);
    expect(before.work.runsHere).toEqual(["run-1"]);
  });
});

describe("adopting a run", () => {
  it.each([
    ["the run the item showed keeps its lines", "run-1", 1],
    ["another run starts without them", "run-2", 0],
  ])("%s", (_name, adopted, lines) => {
    let state = adoptRun("owner", runOf([task("a", "running")], { run_id: "run-1" }))(stateWith("owner"));
    state = applyCoreEvent(state, eventRecord("task.activity", { run_id: "run-1", task_id: "a", title: "write" }), NOW).state;
    state = { ...state, page: "plan" };

    const next = adoptRun("owner", runOf([task("a", "ready")], { run_id: adopted }), { startingAgents: 2 })(state);
    expect(next.work.workItems.owner).toMatchObject({ busy: false, paused: false, startingAgents: 2, activeRun: { run_id: adopted } });
    expect(next.work.workItems.owner.activity).toHaveLength(lines);
    expect(next.work.runsHere).toEqual([...new Set(["run-1", adopted])]);
    expect(workItemOfRun(next, adopted)?.id).toBe("owner");
    expect(next.page).toBe("run");
  });

  it("marks the item running in the sidebar only while this page runs it", () => {
    const mark = (state: AppState, id = "owner") => state.work.sidebar.find((entry) => entry.id === id)?.status;
    const adopted = adoptRun("owner", runOf([task("a", "running")], { run_id: "run-1" }))(stateWith("owner", "other"));
    expect(mark(adopted)).toBe("running");
    // The core ended under it: its tasks still read running, nothing runs them.
    const released = releaseRun("run-1")(adopted);
    expect(mark(released)).toBe("stopped");
    expect(releaseRun("run-1")(released)).toBe(released);
    // A later update of the same run keeps it stopped; another item is left alone.
    const updated = applyCoreEvent(released, eventRecord("run.updated", { state: runOf([task("a", "validating")], { run_id: "run-1" }) }), NOW).state;
    expect(mark(updated)).toBe("stopped");
    expect(mark(updated, "other")).toBe("idle");
  });

  it("shows the board only when its item is on screen, and removing the item forgets its run and planning root", () => {
    const state = beginPlanning("owner", alpha.path)(stateWith("other", "owner"));
    const adopted = adoptRun("owner", runOf([task("a", "ready")], { run_id: "run-3" }))(state);
    expect(adopted.page).toBe("work");
    const removed = removeWork(new Set(["owner"]))(adopted);
    expect(removed.work.runWork).toEqual({});
    expect(removed.work.planningRoots).toEqual({});
    expect(removed.work.sidebar.map((entry) => entry.id)).toEqual(["other"]);
  });
});
