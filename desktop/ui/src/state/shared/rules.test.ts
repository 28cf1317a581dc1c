// The page state's pure rules: what the memory keeps, how lists are capped,
// how a work item's sidebar status and title are chosen, and the status bar's
// backend line, and how a change of the state is merged into it.
import { describe, expect, it } from "vitest";
import type { Check, HealthAnswer, RunState } from "../../lib/protocol";
import { projectInfo } from "../../test/harness";
import { backendStatusText, rewriteChecks, serverOutage } from "../environment/checks";
import { parseWorkspaceMemory, readAutomaticUpdates } from "./memory";
import { appendSetupLog } from "../setup/setupLog";
import { chooseTitle, createWorkItem, upsertSidebar, sidebarEntry, workStatus } from "../work/workItems";
import { named } from "../../test/checks";
import { initialState } from "./initial";
import { Store, mergeState } from "./store";
import type { StateChanges } from "./types";

describe("workspace memory", () => {
  it.each([
    ["missing", null, null],
    ["not JSON", "{", null],
    ["not an object", "[1,2]", null],
    [
      "active outside the list falls back to the first project",
      JSON.stringify({ projects: ["/a", "/b"], active: "/c" }),
      { projects: ["/a", "/b"], active: "/a", introduced: [], sidebarHidden: false, detailHidden: false },
    ],
    [
      "an empty list is kept and has no active project",
      JSON.stringify({ projects: [], active: "/a" }),
      { projects: [], active: null, introduced: [], sidebarHidden: false, detailHidden: false },
    ],
    [
      "only text entries, without duplicates, in order; flags only when exactly true",
      JSON.stringify({
        projects: ["/b", 3, "/a", "/b", null],
        active: "/a",
        introduced: ["/a", "/a", {}],
        sidebarHidden: "true",
        detailHidden: true,
      }),
      { projects: ["/b", "/a"], active: "/a", introduced: ["/a"], sidebarHidden: false, detailHidden: true },
    ],
  ])("%s", (_name, text, expected) => {
    expect(parseWorkspaceMemory(text)).toEqual(expected);
  });

  it.each([
    [null, true],
    ["on", true],
    ["yes", true],
    ["off", false],
  ])("automatic updates stored as %s count as %s", (value, on) => {
    const storage = { getItem: () => value, setItem: () => {} };
    expect(readAutomaticUpdates(storage)).toBe(on);
  });

  it("ignores a storage that throws", () => {
    const broken = {
      getItem: (): string | null => {
        throw new Error("denied");
      },
      setItem: () => {},
    };
    expect(readAutomaticUpdates(broken)).toBe(true);
  });
});

function run(statuses: string[], goal = "Add reminders"): RunState {
  const tasks = Object.fromEntries(
    statuses.map((status, index) => [
      `t${index}`,
      { spec: { id: `t${index}`, title: `Task ${index}` }, status } as unknown as RunState["tasks"][string],
    ]),
  );
  return { run_id: "run-1", goal, repository: "/p", integration_branch: "i", tasks, scheduler: "adaptive", target_concurrency: 1, parallel_limit: 1 };
}

describe("work items", () => {
  const project = projectInfo("/p");

  it.each([
    ["idle without a run", null, null, true, "idle"],
    ["planning wins over a run", 5, ["running"], false, "planning"],
    ["running while any task is active", null, ["merged", "reviewing"], true, "running"],
    ["stopped while tasks are recorded active but nothing here runs it", null, ["merged", "running"], false, "stopped"],
    ["complete when every task ended", null, ["merged", "failed", "blocked", "needs_manual_resolution"], true, "complete"],
    ["complete when every task ended, run ended", null, ["merged", "failed"], false, "complete"],
    ["idle while tasks wait", null, ["merged", "ready"], true, "idle"],
  ])("sidebar status: %s", (_name, planStartedAt, statuses, here, expected) => {
    const item = { ...createWorkItem(project), planStartedAt, activeRun: statuses ? run(statuses) : null };
    expect(workStatus(item as ReturnType<typeof createWorkItem>, here)).toBe(expected);
  });

  it.each([
    ["every task merged", ["merged", "merged"], "complete", false],
    ["a run that ended 0 of 4 merged", ["failed", "failed", "blocked", "needs_manual_resolution"], "complete", true],
    ["one task left unmerged", ["merged", "failed"], "complete", true],
    ["a run still going", ["failed", "running"], "running", false],
  ])("sidebar mark of %s", (_name, statuses, status, attention) => {
    const item = { ...createWorkItem(project), activeRun: run(statuses) };
    expect(sidebarEntry(item, true)).toMatchObject({ status, attention });
  });

  it("titles an item by its own title, then the last goal, the run's goal, the plan's goal", () => {
    const item = createWorkItem(project);
    expect(chooseTitle(item)).toBe("Untitled work");
    expect(chooseTitle({ ...item, plan: { goal: "plan goal", tasks: [] } })).toBe("plan goal");
    expect(chooseTitle({ ...item, plan: { goal: "plan goal", tasks: [] }, activeRun: run([], "run goal") })).toBe("run goal");
    expect(chooseTitle({ ...item, messages: ["first", "second"], activeRun: run([]) })).toBe("second");
    expect(chooseTitle({ ...item, title: "Mine", messages: ["second"] })).toBe("Mine");
  });

  it("keeps the sidebar list itself when a summary did not change, and puts new entries first", () => {
    const first = createWorkItem(project);
    const second = { ...createWorkItem(project), id: "chat-2" };
    const list = upsertSidebar(upsertSidebar([], sidebarEntry(first, false)), sidebarEntry(second, false));
    expect(list.map((entry) => entry.id)).toEqual(["chat-2", first.id]);
    expect(upsertSidebar(list, sidebarEntry({ ...first, activeRun: run(["pending"]) }, true))).toBe(list);
    const changed = upsertSidebar(list, sidebarEntry({ ...first, activeRun: run(["running"]) }, true));
    expect(changed).not.toBe(list);
    expect(changed.map((entry) => [entry.id, entry.status])).toEqual([
      ["chat-2", "idle"],
      [first.id, "running"],
    ]);
  });
});

describe("setup log", () => {
  it("lets a heartbeat replace the heartbeat before it and keeps the newest 100 lines", () => {
    let log = appendSetupLog([], "Process active · 10 s", "info");
    log = appendSetupLog(log, "Fixture running · 20 s", "info");
    expect(log.map((line) => line.message)).toEqual(["Fixture running · 20 s"]);
    log = appendSetupLog(log, "Installed git", "success");
    log = appendSetupLog(log, "Process active · 30 s", "info");
    expect(log).toHaveLength(3);
    for (let index = 0; index < 120; index += 1) log = appendSetupLog(log, `line ${index}`, "info");
    expect(log).toHaveLength(100);
    expect(log[0].message).toBe("line 20");
  });
});

describe("checks", () => {
  const check = (name: string, level: Check["level"], detail = ""): Check => named(name, { level, detail, stage: "Runtime" });

  it.each([
    ["a passing LM Studio native API", [check("LM Studio native API", "PASS")], 1, "LM Studio · 1 model loaded"],
    // Three instances of one model are one model loaded.
    ["several loaded instances", [check("LM Studio native API", "PASS")], 3, "LM Studio · 1 model loaded · 3 instances"],
    [
      "Ollama reports its models check",
      [check("Git", "PASS"), check("Ollama native API", "PASS"), check("Available models", "PASS", "qwen2.5-coder:14b")],
      0,
      "Ollama · qwen2.5-coder:14b",
    ],
    ["vLLM without a models check", [check("vLLM native API", "PASS")], 0, "vLLM · Ready"],
    ["a failing server check", [check("llama.cpp server", "FAIL")], 0, "llama.cpp · Not running"],
    ["no deciding check", [check("Git", "PASS")], 0, "LM Studio · Checking…"],
  ])("status bar with %s", (_name, checks, loaded, expected) => {
    const fleet = { loaded_instances: Array.from({ length: loaded }, (_, i) => ({ instance_id: `i${i}`, model_key: "m" })) };
    expect(backendStatusText(checks, fleet, "lmstudio")).toBe(expected);
  });

  it("counts the models loaded, and their instances when there are more", () => {
    const instances = ["strong", "fast", "fast"].map((model_key, i) => ({ instance_id: `i${i}`, model_key }));
    expect(backendStatusText([check("LM Studio native API", "PASS")], { loaded_instances: instances }, "lmstudio")).toBe(
      "LM Studio · 2 models loaded · 3 instances",
    );
  });

  it.each([
    ["a failing server check", [check("LM Studio server", "FAIL", "Could not connect.")], { backend: "LM Studio", detail: "Could not connect." }],
    ["a failing server check without detail", [check("vLLM server", "FAIL")], { backend: "vLLM", detail: "vLLM is not reachable." }],
    ["a passing native API before it", [check("LM Studio native API", "PASS"), check("LM Studio server", "FAIL")], null],
    ["nothing known", [check("Git", "PASS")], null],
  ])("server outage with %s", (_name, checks, expected) => {
    expect(serverOutage(checks)).toEqual(expected);
  });

  it("folds the health poll's answer into the checks", () => {
    const checks = [check("Git", "PASS"), check("LM Studio native API", "PASS"), check("Loaded instances", "PASS"), check("Selected model", "PASS")];
    // The core's answer says what it replaces and with what; the page adds nothing of its own.
    const down: HealthAnswer = {
      reachable: false,
      backend: "lmstudio",
      error: "Connection refused",
      configured_model: "qwen",
      loaded_models: [],
      selected_model: null,
      checks: [check("LM Studio server", "FAIL", "Connection refused")],
      replaces: ["native_api", "models", "selected_model", "server", "loaded_instances"],
    };
    expect(rewriteChecks(checks, down).map((c) => [c.name, c.level, c.detail])).toEqual([
      ["Git", "PASS", ""],
      ["LM Studio server", "FAIL", "Connection refused"],
    ]);

    const up: HealthAnswer = {
      ...down,
      reachable: true,
      backend: "ollama",
      error: null,
      loaded_models: ["b", "a"],
      checks: [
        check("Ollama native API", "PASS", "reachable · live check"),
        check("Available models", "PASS", "b, a"),
        check("Selected model", "FAIL", "qwen (not loaded)"),
      ],
      replaces: ["native_api", "models", "selected_model", "server"],
    };
    expect(rewriteChecks(checks, up).map((c) => [c.name, c.level, c.detail])).toEqual([
      ["Git", "PASS", ""],
      ["Loaded instances", "PASS", ""],
      ["Ollama native API", "PASS", "reachable · live check"],
      ["Available models", "PASS", "b, a"],
      ["Selected model", "FAIL", "qwen (not loaded)"],
    ]);

    // What one answer added, the next one replaces: the poll's own checks
    // are told apart by id, whatever backend their names carry.
    const again = rewriteChecks(rewriteChecks(rewriteChecks(checks, down), up), down);
    expect(again.map((c) => [c.id, c.name, c.backend])).toEqual([
      ["git", "Git", undefined],
      ["server", "LM Studio server", "lmstudio"],
    ]);
  });
});

describe("a change of the page state", () => {
  const start = initialState({ memory: null, theme: "system", automaticUpdates: true, firstLaunchSeen: true });

  it("merges a slice's fields into it, replaces a frame field whole, and keeps every other slice as it was", () => {
    const next = mergeState(start, { setup: { actionState: "testing" }, banner: "Stopped", activeProject: projectInfo("/work/a") });
    expect(next.setup).toEqual({ ...start.setup, actionState: "testing" });
    expect([next.banner, next.activeProject?.path]).toEqual(["Stopped", "/work/a"]);
    for (const name of ["work", "environment", "library", "combinations", "calibration", "settings", "dialogs"] as const) {
      expect(next[name]).toBe(start[name]);
    }
  });

  it("makes nothing new, and tells no view, when nothing changes", () => {
    expect(mergeState(start, { setup: { actionState: "idle" }, library: { ...start.library }, banner: null })).toBe(start);
    const store = new Store(start);
    let told = 0;
    store.subscribe(() => told++);
    store.set({ ...start, setup: { ...start.setup } });
    store.set({ dialogs: { closeStep: "saving" } });
    expect([told, store.get().dialogs.closeStep, store.get().dialogs.overlays]).toEqual([1, "saving", start.dialogs.overlays]);
  });

  it("refuses a field that is not where the change puts it, rather than dropping it", () => {
    const stray = { actionState: "testing" } as unknown as StateChanges;
    expect(() => mergeState(start, stray)).toThrow('The page state has no field "actionState" here.');
    expect(() => mergeState(start, { setup: { checks: [] } } as unknown as StateChanges)).toThrow('"checks"');
  });
});
