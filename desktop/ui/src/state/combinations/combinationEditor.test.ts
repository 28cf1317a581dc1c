import { describe, expect, it } from "vitest";
import type { FleetStatus } from "../../lib/protocol";
import { makeApp, projectInfo, settled, workingCore } from "../../test/harness";
import { deleteCombination, loadCombination, saveCombination, unloadCombination } from "./combinationActions";
import { applyLoadPlan } from "./combinations";
import {
  addModel,
  baseSelection,
  changeInstances,
  chooserRows,
  contextAdvice,
  editorLoadPlan,
  fleetDocument,
  nameToSend,
  pendingHeadline,
  removeModel,
  roleProblem,
  rowState,
  saveProblem,
  selectionChanged,
  setContext,
  setRole,
  type Draft,
} from "./combinationEditor";

const instance = (id: string, model: string, context = 32_768) => ({ instance_id: id, model_key: model, context_length: context });

const FLEET: FleetStatus = {
  downloaded_models: [
    { model_key: "pub/big", display_name: "Big", max_context_length: 131_072 },
    { model_key: "pub/fast", display_name: "Fast", max_context_length: 40_000 },
    { model_key: "pub/tiny", display_name: "Tiny", max_context_length: 8_192 },
    { model_key: "pub/plain" },
  ],
  loaded_instances: [instance("big-1", "pub/big"), instance("fast-1", "pub/fast"), instance("fast-2", "pub/fast")],
  configured_models: [],
};

const empty: Draft = { selection: [], changes: {} };
const planners = (draft: Draft) => draft.selection.filter((entry) => entry.planner).map((entry) => entry.model);

describe("building a selection", () => {
  it("leaves one planner after two Primary picks: the second", () => {
    const draft = addModel(addModel(empty, FLEET, "pub/big", "strong"), FLEET, "pub/plain", "strong");
    expect(planners(draft)).toEqual(["pub/plain"]);
    expect(draft.selection.map((entry) => [entry.name, entry.tier, entry.worker, entry.reviewer])).toEqual([
      ["strong-1", "strong", true, true],
      ["strong-2", "strong", true, true],
    ]);
  });

  it("gives a new entry its capped context and a pending load only when nothing of it is loaded", () => {
    const draft = addModel(addModel(addModel(empty, FLEET, "pub/big", "strong"), FLEET, "pub/fast", "fast"), FLEET, "pub/plain", "fast");
    expect(draft.selection.map((entry) => [entry.model, entry.contextLength, entry.planner, entry.worker, entry.reviewer])).toEqual([
      ["pub/big", 65_536, true, true, true],
      ["pub/fast", 40_000, false, true, false],
      ["pub/plain", 65_536, false, true, false],
    ]);
    expect(draft.changes).toEqual({ "pub/plain": 1 });
  });

  it("names the role problem, and none once roles are back", () => {
    const draft = addModel(addModel(empty, FLEET, "pub/big", "strong"), FLEET, "pub/fast", "fast");
    expect(roleProblem(draft.selection)).toBeNull();
    const withoutPlanner = removeModel(draft, "pub/big");
    expect(roleProblem(withoutPlanner.selection)).toBe("Assign one planner before this fleet can run.");
    const noCoder = setRole(setRole(draft.selection, "pub/big", "worker", false), "pub/fast", "worker", false);
    expect(roleProblem(noCoder)).toBe("Assign at least one coding model before this fleet can run.");
    expect(roleProblem([])).toBeNull();
  });

  it("keeps the planner switch on one entry", () => {
    const draft = addModel(addModel(empty, FLEET, "pub/big", "strong"), FLEET, "pub/fast", "fast");
    expect(planners({ ...draft, selection: setRole(draft.selection, "pub/fast", "planner", true) })).toEqual(["pub/fast"]);
  });

  it.each([
    ["1000000", 131_072],
    ["0", 1],
    ["4096.4", 4096],
    ["not a number", 65_536],
  ])("caps a context of %s to %s", (text, expected) => {
    const draft = addModel(empty, FLEET, "pub/big", "strong");
    expect(setContext(draft.selection, FLEET, "pub/big", text)[0].contextLength).toBe(expected);
  });

  // The field says what Setup and the library say of a context: what
  // planning needs, and what coding agents are given.
  it.each([
    [8_192, { text: "Below the 32,768 tokens a planning request needs.", tone: "error" }],
    [32_768, { text: "Enough to plan; 65,536 is recommended for coding agents.", tone: "warning" }],
    [65_536, null],
  ])("says of a context of %s: %j", (length, advice) => {
    expect(contextAdvice(length)).toEqual(advice);
  });

  it("stops lowering instances at minus the loaded count", () => {
    let changes = {};
    for (let i = 0; i < 4; i += 1) changes = changeInstances(changes, FLEET, "pub/fast", -1);
    expect(changes).toEqual({ "pub/fast": -2 });
    expect(changeInstances({}, FLEET, "pub/plain", -1)).toEqual({});
    expect(changeInstances({ "pub/big": 1 }, FLEET, "pub/big", -1)).toEqual({});
  });
});

describe("the base selection", () => {
  it("takes roles, counts and contexts from the configured fleet, with one planner", () => {
    const fleet: FleetStatus = {
      ...FLEET,
      configured_models: [
        { name: "a", model: "pub/big", tier: "strong", roles: ["planner", "worker"], instances: null, context_length: null },
        { name: "b", model: "pub/fast", tier: "fast", roles: ["planner", "worker"], context_length: null },
        { name: "c", model: "pub/plain", tier: "fast", roles: ["worker"], instances: 3, context_length: 50_000 },
      ],
    };
    expect(baseSelection(fleet).map((entry) => [entry.model, entry.planner, entry.instances, entry.contextLength])).toEqual([
      ["pub/big", true, 1, 65_536],
      ["pub/fast", false, 2, 32_768],
      ["pub/plain", false, 3, 50_000],
    ]);
  });
});

describe("what a save sends and loads", () => {
  it("sends an empty selection as a disabled fleet of one instance", () => {
    expect(fleetDocument(empty, FLEET)).toEqual({ enabled: false, topology: "explicit", max_loaded_instances: 1, models: [] });
  });

  it("asks for the loaded count plus the change, and plans loads and unloads from the end", () => {
    let draft = addModel(addModel(empty, FLEET, "pub/big", "strong"), FLEET, "pub/fast", "fast");
    draft = { ...draft, changes: changeInstances(changeInstances(draft.changes, FLEET, "pub/fast", -1), FLEET, "pub/big", 2) };
    const document = fleetDocument(draft, FLEET);
    expect(document.models.map((model) => [model.model, model.roles, model.instances, model.parallel_limit])).toEqual([
      ["pub/big", ["planner", "worker", "reviewer"], 3, null],
      ["pub/fast", ["worker"], 1, null],
    ]);
    expect(document.max_loaded_instances).toBe(4);
    expect(editorLoadPlan(draft, FLEET)).toEqual({
      load: [
        { model: "pub/big", contextLength: 65_536 },
        { model: "pub/big", contextLength: 65_536 },
      ],
      unload: ["fast-2"],
    });
  });

  it("counts the instances of base models that left the selection among the unloads", () => {
    const fleet: FleetStatus = {
      ...FLEET,
      configured_models: [
        { name: "a", model: "pub/big", tier: "strong", roles: ["planner", "worker", "reviewer"], instances: 1, context_length: 65_536 },
        { name: "b", model: "pub/fast", tier: "fast", roles: ["worker"], instances: 2, context_length: 32_768 },
      ],
    };
    const base: Draft = { selection: baseSelection(fleet), changes: {} };
    expect(selectionChanged(base, fleet)).toBe(false);
    const cases: Array<[Draft, string]> = [
      [removeModel(base, "pub/fast"), "2 instances unload"],
      [addModel(removeModel(base, "pub/fast"), fleet, "pub/plain", "fast"), "1 model loads · 2 instances unload"],
      [{ ...base, changes: { "pub/big": 2 } }, "2 models load"],
      [{ ...base, selection: setContext(base.selection, fleet, "pub/big", "70000") }, "Model settings changed"],
      [empty, "3 instances unload"],
    ];
    for (const [draft, headline] of cases) {
      expect(selectionChanged(draft, fleet)).toBe(true);
      expect(pendingHeadline(draft, fleet)).toBe(headline);
    }
  });

  // A project whose save stores combination "c0ffee"; `pin` answers its
  // "project.combination.set".
  const root = "/work/project";
  const savingCore = (pin: unknown) => {
    const saved: FleetStatus = { ...FLEET, active_combination_id: "c0ffee", combinations: [{ id: "c0ffee", name: "Pair" }] };
    return workingCore([projectInfo(root)], {
      "fleet.configure": { status: FLEET },
      "fleet.combination.save": { combination: { id: "c0ffee" }, status: saved },
      "project.combination.set": pin,
      "model.load": ({ model }: Record<string, unknown>) => ({ instance_id: `${String(model)}-9` }),
      "fleet.status": saved,
    });
  };

  it("saves the fleet first, then the combination, pins it for the project and loads what is pending", async () => {
    const { app, shell } = makeApp(savingCore({ combination_id: "c0ffee" }));
    app.set({ activeProject: projectInfo(root), environment: { fleet: FLEET } });
    const draft = addModel(addModel(empty, FLEET, "pub/big", "strong"), FLEET, "pub/plain", "fast");
    expect(await saveCombination(app, draft, null, "Pair")).toBe(true);
    await settled();
    const names = shell.sent.map((line) => line.command).filter((name) => !["doctor", "runs.list", "inference.config", "settings.get", "project.preferences.get", "report.get"].includes(name));
    expect(names.slice(0, 5)).toEqual(["fleet.configure", "fleet.combination.save", "project.combination.set", "model.load", "fleet.status"]);
    const configure = shell.sentNamed("fleet.configure")[0].payload;
    expect(configure).toMatchObject({ root, activate: false, fleet: { enabled: true, max_loaded_instances: 2 } });
    expect(shell.sentNamed("fleet.combination.save")[0].payload).toEqual({ root, fleet: configure.fleet, name: "Pair" });
    expect(shell.sentNamed("model.load")[0].payload).toEqual({ root, model: "pub/plain", context_length: 65_536 });
    expect(app.state.combinations.combinationId).toBe("c0ffee");
    expect(app.state.combinations.savingCombination).toBe(false);
  });

  it("says so when the project could not be pinned to the saved combination, and still loads it", async () => {
    const { app, shell } = makeApp(savingCore(new Error("Could not write the project's preferences.")));
    app.set({ activeProject: projectInfo(root), environment: { fleet: FLEET } });
    expect(await saveCombination(app, addModel(empty, FLEET, "pub/plain", "strong"), null, "Pair")).toBe(true);
    await settled();
    expect(app.state.banner).toBe("Could not write the project's preferences.");
    expect(shell.sentNamed("model.load").map((line) => line.payload.model)).toEqual(["pub/plain"]);
  });

  // A combination is its Primary model and what goes beside it: an empty
  // selection is not saved, nor marked selected.
  it("saves no combination without a Primary model", async () => {
    expect(saveProblem([])).toBe("Pick a Primary model before saving this combination.");
    const draft = addModel(empty, FLEET, "pub/big", "strong");
    expect(saveProblem(draft.selection)).toBeNull();
    expect(saveProblem(removeModel(addModel(draft, FLEET, "pub/fast", "fast"), "pub/big").selection)).toBe(
      "Assign one planner before this fleet can run.",
    );
    const { app, shell } = makeApp(workingCore([], { "fleet.configure": { status: FLEET }, "fleet.combination.save": { combination: { id: "c1" } } }));
    app.set({ environment: { fleet: FLEET }, combinations: { combinationId: null } });
    expect(await saveCombination(app, empty, null, "Nothing")).toBe(false);
    expect(shell.sentNamed("fleet.configure")).toEqual([]);
    expect(shell.sentNamed("fleet.combination.save")).toEqual([]);
    expect(app.state.combinations.combinationId).toBeNull();
  });

  it("ends a save whose combination the core did not store with the core's text", async () => {
    const { app, shell } = makeApp(
      workingCore([], {
        "fleet.configure": { status: FLEET },
        "fleet.combination.save": new Error("Combination name must be 1 to 80 characters."),
      }),
    );
    app.set({ environment: { fleet: FLEET } });
    expect(await saveCombination(app, addModel(empty, FLEET, "pub/big", "strong"), null, "x")).toBe(false);
    expect(app.state.banner).toBe("Combination name must be 1 to 80 characters.");
    expect(shell.sentNamed("model.load")).toEqual([]);
  });
});

describe("the chooser's rows", () => {
  it("sorts loaded, then selected, then the rest, and filters on name or key", () => {
    const draft = addModel(empty, FLEET, "pub/plain", "strong");
    expect(chooserRows(FLEET.downloaded_models as never, draft, FLEET, "").map((model) => model.model_key)).toEqual([
      "pub/big",
      "pub/fast",
      "pub/plain",
      "pub/tiny",
    ]);
    expect(chooserRows(FLEET.downloaded_models as never, draft, FLEET, "TIN").map((model) => model.model_key)).toEqual(["pub/tiny"]);
  });

  it("shows the first state badge that applies", () => {
    const fleet: FleetStatus = {
      ...FLEET,
      configured_models: [{ name: "a", model: "pub/big", tier: "strong", roles: ["planner", "worker", "reviewer"], instances: 1 }],
    };
    const base: Draft = { selection: baseSelection(fleet), changes: {} };
    const model = (key: string) => (fleet.downloaded_models ?? []).find((entry) => entry.model_key === key) as never;
    const cases: Array<[Draft, string, string]> = [
      [{ ...base, changes: { "pub/big": 1 } }, "pub/big", "Will load"],
      [{ ...base, changes: { "pub/big": 2 } }, "pub/big", "2 will load"],
      [{ ...base, changes: { "pub/big": -1 } }, "pub/big", "Will unload"],
      [removeModel(base, "pub/big"), "pub/big", "Will unload"],
      [base, "pub/fast", "Loaded, not in fleet"],
      [base, "pub/big", "1 loaded"],
      [base, "pub/tiny", "Context too small"],
      [{ ...addModel(base, fleet, "pub/plain", "fast"), changes: {} }, "pub/plain", "Not loaded"],
      [base, "pub/plain", "Not in fleet"],
    ];
    for (const [draft, key, badge] of cases) expect(rowState(model(key), draft, fleet), key).toBe(badge);
  });
});

describe("the name a save sends", () => {
  const base = baseSelection({
    configured_models: [
      { name: "a", model: "pub/big", tier: "strong", roles: ["planner"] },
      { name: "b", model: "org/fast", tier: "fast", roles: ["worker"] },
    ],
  });
  it.each([
    ["  Mine  ", null, "Mine"],
    ["", null, "big + fast"],
    ["", { id: "1", name: "Saved" }, "Saved"],
    [" Renamed", { id: "1", name: "Saved" }, "Renamed"],
  ] as const)("field %j over %j sends %j", (field, target, expected) => {
    expect(nameToSend(field, target, base)).toBe(expected);
  });
  it("falls back to the generic name without models", () => {
    expect(nameToSend("", null, [])).toBe("My model combination");
  });
});

describe("Select & Load", () => {
  const project = projectInfo("/work/alpha");
  const pinned = { id: "c0ffee", name: "Pair" };
  const other = { id: "beef", name: "Solo" };

  it.each([
    ["a refused selection leaves the project's choice as it was", new Error("LM Studio is not running."), []],
    ["a selection that succeeds is recorded for the project, before its models load", { status: FLEET }, ["beef"]],
  ] as const)("%s", async (_name, answer, recorded) => {
    const { app, shell } = makeApp(
      workingCore([project], {
        "fleet.status": { ...FLEET, combinations: [pinned, other], active_combination_id: pinned.id },
        "project.preferences.get": { model_combination_id: pinned.id },
        "fleet.combination.select": answer,
        "project.combination.set": (payload: Record<string, unknown>) => ({ combination_id: payload.combination_id }),
      }),
    );
    await app.openProject(project.path);
    await settled();
    await loadCombination(app, other.id);
    await settled();
    const commands = shell.sent.map((line) => line.command);
    expect(shell.sentNamed("project.combination.set").map((line) => line.payload.combination_id)).toEqual(recorded);
    if (recorded.length > 0) {
      expect(commands.indexOf("project.combination.set")).toBeGreaterThan(commands.indexOf("fleet.combination.select"));
      expect(commands.indexOf("project.combination.set")).toBeLessThan(commands.lastIndexOf("fleet.status"));
    } else {
      expect(app.state.banner).toBe("LM Studio is not running.");
    }
    expect(app.state.combinations.switchingCombination).toBe(false);
  });
});

describe("while a load plan runs", () => {
  it("refuses a select, an unload and a save, and a second plan says why", async () => {
    const { app, shell } = makeApp(workingCore([], { "fleet.combination.select": { status: FLEET }, "fleet.configure": { status: FLEET } }));
    app.set({ environment: { fleet: FLEET }, library: { loadProgress: { done: 0, total: 2, model: "pub/big" } } });
    await loadCombination(app, "c0ffee");
    await unloadCombination(app, "c0ffee");
    expect(await saveCombination(app, addModel(empty, FLEET, "pub/big", "strong"), null, "x")).toBe(false);
    expect(await applyLoadPlan(app, { load: [], unload: ["big-1"] }, FLEET)).toEqual(["another model load is already running"]);
    await settled();
    expect(shell.sent.map((line) => line.command)).toEqual([]);
  });

  it("deletes only after the question, and not while switching", async () => {
    const { app, shell, native } = makeApp(workingCore([], { "fleet.combination.delete": { deleted: "c0ffee", status: FLEET } }));
    app.set({ combinations: { switchingCombination: true } });
    await deleteCombination(app, { id: "c0ffee", name: "Pair" });
    expect(native.confirms).toEqual([]);
    app.set({ combinations: { switchingCombination: false }, calibration: { report: { combined: {} } } });
    native.confirmAnswer = false;
    await deleteCombination(app, { id: "c0ffee", name: "Pair" });
    expect(shell.sentNamed("fleet.combination.delete")).toEqual([]);
    native.confirmAnswer = true;
    await deleteCombination(app, { id: "c0ffee" });
    expect(native.confirms.at(-1)).toEqual({
      message: "Delete this saved combination? Downloaded models and calibration files are not deleted.",
      title: "Delete model combination",
      kind: "warning",
    });
    expect(shell.sentNamed("fleet.combination.delete").map((line) => line.payload)).toEqual([{ combination_id: "c0ffee" }]);
    expect(app.state.calibration.report).toBeNull();
  });
});
