// The settings, the palette, the shortcuts, the set-up wizard's facts and the
// guide's last page, on the page state against a scripted core through the
// real bridge client.
import { describe, expect, it } from "vitest";
import type { Check, ProjectInfo } from "../../lib/protocol";
import { makeApp, projectInfo, settled, workingCore, type CoreTable } from "../../test/harness";
import { guideEnvironment, type GuideFacts } from "../dialogs/guide";
import { IDLE_PROGRESS } from "../setup/slice";
import { filterEntries, paletteEntries, runPaletteAction, shortcutOf, type PaletteAction, type Shortcut } from "../dialogs/palette";
import { PREFERENCE_FIELDS, diagnosticsText, preferenceValue, type PreferenceKey, type PreferenceValues } from "./settings";
import { connectPlan, stepLabel, stepMark, wizardFacts, wizardHead } from "../dialogs/wizard";
import { named } from "../../test/checks";

const alpha = projectInfo("/work/alpha");

async function openApp(extra: CoreTable = {}, projects: ProjectInfo[] = [alpha]) {
  const made = makeApp(workingCore(projects, extra));
  await made.app.boot();
  await made.app.openProject(projects[0].path);
  await settled();
  return made;
}

describe("project preferences", () => {
  const changes: Array<{ key: PreferenceKey; from: PreferenceValues[PreferenceKey]; to: PreferenceValues[PreferenceKey] }> = [
    { key: "completion_action", from: "commit", to: "none" },
    { key: "completion_action", from: "commit", to: "commit_and_push" },
    { key: "auto_start_plans", from: false, to: true },
    { key: "stop_models_on_finish", from: false, to: true },
    { key: "stop_models_on_stop", from: false, to: true },
  ];
  for (const change of changes) {
    it(`saves ${change.key} = ${String(change.to)} alone, and puts ${String(change.from)} back when the core refuses`, async () => {
      let refuse = false;
      const { app, shell } = await openApp({
        "project.preferences.update": (payload: Record<string, unknown>) => (refuse ? new Error("The preferences file could not be written.") : payload),
      });
      expect(preferenceValue(app.state, change.key)).toBe(change.from);
      app.set({ banner: "an older failure" });
      const saving = app.savePreference(change.key, change.to);
      // Shown at once, the banner cleared, before the core answers.
      expect(preferenceValue(app.state, change.key)).toBe(change.to);
      expect(app.state.banner).toBeNull();
      expect(await saving).toBe(true);
      expect(shell.sentNamed("project.preferences.update").map((line) => line.payload)).toEqual([
        { root: alpha.path, [change.key]: change.to },
      ]);

      refuse = true;
      app.set({ settings: { [PREFERENCE_FIELDS[change.key]]: change.from } });
      expect(await app.savePreference(change.key, change.to)).toBe(false);
      expect(preferenceValue(app.state, change.key)).toBe(change.from);
      expect(app.state.banner).toBe("The preferences file could not be written.");
    });
  }

  it("a refused save leaves a later choice standing", async () => {
    let reject: (error: Error) => void = () => {};
    const { app } = await openApp({
      "project.preferences.update": (payload: Record<string, unknown>) =>
        payload.completion_action === "none" ? new Promise((_, fail) => (reject = fail)) : payload,
    });
    const first = app.savePreference("completion_action", "none");
    await app.savePreference("completion_action", "commit_and_push");
    reject(new Error("The preferences file could not be written."));
    expect(await first).toBe(false);
    expect(app.state.settings.completionAction).toBe("commit_and_push");
  });

  it("without a project nothing is sent", async () => {
    const made = makeApp(workingCore([alpha]));
    await made.app.boot();
    made.app.set({ activeProject: null });
    expect(await made.app.savePreference("completion_action", "none")).toBe(false);
    expect(made.shell.sentNamed("project.preferences.update")).toEqual([]);
    expect(made.app.state.settings.completionAction).toBe("commit");
  });

  it("the agent limit typed in settings stays within 1 and 64", async () => {
    const { app } = await openApp();
    const typed: Array<[string, number]> = [["0", 1], ["100", 64], ["", 1], ["abc", 1], ["12", 12], ["-3", 1]];
    expect(
      typed.map(([text]) => {
        app.setAgentLimitText(text);
        return app.state.settings.agentLimit;
      }),
    ).toEqual(typed.map(([, limit]) => limit));
  });
});

describe("diagnostics", () => {
  it("copies a null project and no fleet without a project, and the counts with one", async () => {
    const made = makeApp(workingCore([alpha]));
    await made.app.boot();
    made.app.set({ activeProject: null, environment: { fleet: null } });
    expect(JSON.parse(diagnosticsText(made.app.state))).toEqual({ project: null, connected: true, checks: [], fleet: null });

    const check: Check = named("OpenCode", { level: "FAIL", detail: "not found" });
    made.app.set({
      activeProject: alpha,
      environment: {
        checks: [check],
        fleet: { enabled: true, downloaded_models: [{}, {}], loaded_instances: [{ instance_id: "a", model_key: "coder" }], calibration_stale: true },
      },
    });
    const text = diagnosticsText(made.app.state);
    expect(text.split("\n")[1]).toBe('  "project": "/work/alpha",');
    expect(JSON.parse(text)).toEqual({
      project: "/work/alpha",
      connected: true,
      checks: [check],
      fleet: { enabled: true, downloaded: 2, loaded: 1, calibration_stale: true },
    });
  });
});

describe("command palette", () => {
  it("keeps the entries whose name holds the search, ignoring case", () => {
    const names = (search: string) => filterEntries(paletteEntries(), search).map((entry) => entry.name);
    expect(names("")).toEqual(["New Run", "Open Project", "New Project", "Manage Projects", "Setup", "Models", "Verify setup", "Settings"]);
    const searches: Array<[string, string[]]> = [
      ["models", ["Models"]],
      ["PROJECT", ["Open Project", "New Project", "Manage Projects"]],
      ["set", ["Setup", "Verify setup", "Settings"]],
      ["xyz", []],
    ];
    for (const [search, expected] of searches) expect(names(search), search).toEqual(expected);
  });

  it("\"Verify\" chooses the verification, which shows the Setup tab and starts it", async () => {
    expect(filterEntries(paletteEntries(), "Verify").map((entry) => entry.name)).toEqual(["Verify setup"]);
    const { app, shell } = await openApp({ "smoke.start": { success: true, steps: [], duration_seconds: 1 } });
    app.openOverlay("palette");
    runPaletteAction(app, "verify-setup");
    await settled();
    expect([app.state.page, app.state.environmentFocus, app.state.dialogs.overlays.palette]).toEqual(["environment", "setup", false]);
    expect(shell.sentNamed("smoke.start").map((line) => line.payload)).toEqual([{ root: "/work/alpha" }]);
  });

  const actions: Array<{ action: PaletteAction; page: string; focus?: string; overlay?: string; picks?: boolean }> = [
    { action: "new-run", page: "work" },
    { action: "settings", page: "settings" },
    { action: "setup", page: "environment", focus: "setup" },
    { action: "models", page: "environment", focus: "library" },
    { action: "new-project", page: "work", overlay: "newProjectDialog" },
    { action: "manage-projects", page: "work", overlay: "projectsDialog" },
    { action: "open-project", page: "work", picks: true },
  ];
  for (const expected of actions) {
    it(`"${expected.action}" closes the palette and does what it names`, async () => {
      const { app, native, shell } = await openApp();
      native.folder = null;
      const picked: string[] = [];
      native.pickFolder = async (title?: string) => {
        picked.push(title ?? "");
        return null;
      };
      app.set({ page: "work", environmentFocus: "models" });
      app.openOverlay("palette");
      runPaletteAction(app, expected.action);
      await settled();
      expect(app.state.dialogs.overlays.palette).toBe(false);
      expect(app.state.page).toBe(expected.page);
      if (expected.focus) expect(app.state.environmentFocus).toBe(expected.focus);
      const open = Object.entries(app.state.dialogs.overlays).filter(([, value]) => value === true).map(([name]) => name);
      expect(open).toEqual(expected.overlay ? [expected.overlay] : []);
      expect(picked).toEqual(expected.picks ? ["Open a project folder"] : []);
      expect(shell.sent.filter((line) => line.command === "smoke.start")).toEqual([]);
    });
  }
});

describe("shortcuts", () => {
  const press = (key: string, held: Partial<Record<"metaKey" | "ctrlKey" | "altKey" | "shiftKey", boolean>> = {}) => ({
    key,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...held,
  });
  const cases: Array<[string, ReturnType<typeof press>, boolean, Shortcut | null]> = [
    ["Ctrl+K on Linux", press("k", { ctrlKey: true }), false, "palette"],
    ["Ctrl+Shift+K is not a shortcut", press("K", { ctrlKey: true, shiftKey: true }), false, null],
    ["Ctrl+N", press("n", { ctrlKey: true }), false, "new-run"],
    ["Ctrl+O", press("o", { ctrlKey: true }), false, "open-project"],
    ["Ctrl+B", press("b", { ctrlKey: true }), false, "sidebar"],
    ["Ctrl+,", press(",", { ctrlKey: true }), false, "settings"],
    ["Cmd+K on Linux is not a shortcut", press("k", { metaKey: true }), false, null],
    ["Cmd+K on macOS", press("k", { metaKey: true }), true, "palette"],
    ["Ctrl+K on macOS is the text field's", press("k", { ctrlKey: true }), true, null],
    ["K alone", press("k"), false, null],
    ["Escape", press("Escape"), false, "escape"],
    ["Ctrl+Enter belongs to the goal field", press("Enter", { ctrlKey: true }), false, null],
  ];
  for (const [name, key, mac, expected] of cases) {
    it(name, () => expect(shortcutOf(key, mac)).toBe(expected));
  }

  it("Escape closes the palette and both project dialogs, and nothing else", async () => {
    const { app } = await openApp();
    for (const name of ["palette", "projectsDialog", "newProjectDialog", "closeDialog"] as const) app.openOverlay(name);
    app.runShortcut("escape");
    expect(app.state.dialogs.overlays).toMatchObject({ palette: false, projectsDialog: false, newProjectDialog: false, closeDialog: true });
  });

  it("Ctrl+B hides and shows the sidebar", async () => {
    const { app } = await openApp();
    app.runShortcut("sidebar");
    expect(app.state.sidebarHidden).toBe(true);
    app.runShortcut("sidebar");
    expect(app.state.sidebarHidden).toBe(false);
  });
});

describe("set-up wizard", () => {
  const check = (name: string, level: Check["level"]): Check => named(name, { level, detail: "" });
  const cases: Array<{ name: string; project: Partial<ProjectInfo>; checks: Check[]; backend?: string; facts: ReturnType<typeof wizardFacts> }> = [
    { name: "a repository without checks", project: {}, checks: [], facts: { gitReady: true, connected: false, blocking: [], configWritten: false } },
    {
      name: "no repository but a passing git check",
      project: { is_git: false },
      checks: [check("Git repository", "PASS")],
      facts: { gitReady: true, connected: false, blocking: [], configWritten: false },
    },
    { name: "no repository", project: { is_git: false }, checks: [check("Git repository", "FAIL")], facts: { gitReady: false, connected: false, blocking: [], configWritten: false } },
    {
      name: "connected to LM Studio",
      project: {},
      checks: [check("OpenCode → LM Studio", "PASS"), check("Korvane configuration", "PASS")],
      facts: { gitReady: true, connected: true, blocking: [], configWritten: true },
    },
    {
      name: "a failing agent connection is not blocking",
      project: {},
      checks: [check("OpenCode → LM Studio", "FAIL"), check("Korvane configuration", "FAIL"), check("OpenCode", "FAIL"), check("lms CLI", "WARN")],
      facts: { gitReady: true, connected: false, blocking: ["OpenCode"], configWritten: false },
    },
    {
      name: "the connection check is the selected backend's",
      project: {},
      checks: [check("OpenCode → LM Studio", "PASS"), check("Korvane configuration", "PASS"), check("OpenCode → Ollama", "FAIL")],
      backend: "ollama",
      facts: { gitReady: true, connected: false, blocking: [], configWritten: true },
    },
  ];
  for (const test of cases) {
    it(test.name, () => expect(wizardFacts(projectInfo("/p", test.project), test.checks, test.backend ?? "lmstudio")).toEqual(test.facts));
  }

  it("initialises git, replaces the project's facts and logs both ends", async () => {
    const bare = projectInfo("/work/bare", { is_git: false, git_branch: null, git_status: "Not a repository", has_config: false });
    const initialised = projectInfo("/work/bare", { has_config: false });
    const { app, shell } = await openApp({ "project.initialize_git": initialised }, [bare]);
    expect(app.state.dialogs.overlays.wizard).toBe("/work/bare");
    await app.initializeGit();
    expect(shell.sentNamed("project.initialize_git").map((line) => line.payload)).toEqual([{ root: "/work/bare" }]);
    expect(app.state.activeProject).toEqual(initialised);
    expect(app.state.projects).toEqual([initialised]);
    expect(app.state.setup.setupLog.map((line) => [line.message, line.tone])).toEqual([
      ["Initializing a Git repository and creating the first local commit…", "info"],
      ["Git repository initialized.", "success"],
    ]);
    expect(app.state.setup.actionState).toBe("idle");
  });

  it("a failed initialisation goes to the banner and the log", async () => {
    const bare = projectInfo("/work/bare", { is_git: false });
    const { app } = await openApp({ "project.initialize_git": new Error("git init failed: permission denied") }, [bare]);
    await app.initializeGit();
    expect(app.state.banner).toBe("git init failed: permission denied");
    expect(app.state.setup.setupLog.at(-1)).toMatchObject({ message: "git init failed: permission denied", tone: "error" });
    expect(app.state.activeProject?.is_git).toBe(false);
    expect(app.state.setup.actionState).toBe("idle");
  });

  it("done introduces the project; system setup and the models open their environment tab", async () => {
    const bare = projectInfo("/work/bare", { is_git: false });
    for (const [to, page] of [[null, "work"], ["setup", "environment"], ["models", "environment"]] as const) {
      const { app } = await openApp({}, [bare]);
      app.finishWizard(to);
      expect([app.state.dialogs.overlays.wizard, app.state.page, app.state.introduced]).toEqual([null, page, ["/work/bare"]]);
      if (to) expect(app.state.environmentFocus).toBe(to);
    }
  });

  // Closed by a press beside it, the wizard comes back from the project's
  // menu: on the active project at once, on another once it is opened.
  it("comes back for a project it was closed on, opening that project first", async () => {
    const bare = projectInfo("/work/bare", { is_git: false });
    const { app } = await openApp({}, [bare, alpha]);
    app.finishWizard();
    expect(app.state.dialogs.overlays.wizard).toBeNull();
    await app.reopenWizard(bare.path);
    expect(app.state.dialogs.overlays.wizard).toBe(bare.path);
    app.finishWizard();
    await app.openProject(alpha.path);
    await app.reopenWizard(bare.path);
    expect([app.state.activeProject?.path, app.state.dialogs.overlays.wizard]).toEqual([bare.path, bare.path]);
  });

  // The side list says where the user has been: the tour read, a step passed.
  it.each([
    [0, { gitReady: false, connected: false }, ["You are here", "Up next", "Up next", "Up next"]],
    [2, { gitReady: true, connected: false }, ["Done", "Ready", "You are here", "Up next"]],
    [3, { gitReady: true, connected: true }, ["Done", "Ready", "Ready", "You are here"]],
    [1, { gitReady: false, connected: false }, ["Done", "You are here", "Up next", "Up next"]],
    [3, { gitReady: true, connected: false }, ["Done", "Ready", "Needs attention", "You are here"]],
  ])("on step %i the steps read their state", (current, ready, labels) => {
    const facts = { ...ready, blocking: [], configWritten: true };
    expect([0, 1, 2, 3].map((step) => stepLabel(facts, step, current))).toEqual(labels);
  });

  // The rail numbers a step as the head counts it; the tour has no number.
  it("numbers the set-up steps as the head counts them", () => {
    const facts = { gitReady: false, connected: false, blocking: [], configWritten: true };
    expect([0, 1, 2, 3].map((step) => [stepMark(facts, step), wizardHead(step)])).toEqual([
      ["tour", "A two-minute tour"],
      [1, "Step 1 of 3"],
      [2, "Step 2 of 3"],
      [3, "Step 3 of 3"],
    ]);
    expect(stepMark({ ...facts, gitReady: true }, 1)).toBe("ready");
  });

  // The connect step says what it does with files opening the project wrote,
  // and sends the user to the combinations when no model is chosen.
  it.each([
    [true, true, "connect", "korvane.toml and opencode.json are already in this folder: opening the project wrote them. Connect project adds the LM Studio provider for the chosen model to opencode.json and records the model in korvane.toml."],
    [true, false, "choose-models", "korvane.toml and opencode.json are already in this folder: opening the project wrote them. OpenCode still needs the model it works with: save a model combination, and Korvane writes its models into opencode.json."],
    [false, true, "connect", "Korvane writes korvane.toml and opencode.json into this folder. Connect project adds the LM Studio provider for the chosen model to opencode.json and records the model in korvane.toml."],
  ])("with korvane.toml written %s and a model chosen %s the connect step offers %s", (configWritten, modelChosen, action, text) => {
    const plan = connectPlan({ gitReady: true, connected: false, blocking: [], configWritten }, modelChosen, "lmstudio");
    expect([plan.action, plan.text]).toEqual([action, text]);
  });
});

describe("first-launch guide's environment", () => {
  const base: GuideFacts = { actionState: "idle", setupProgress: IDLE_PROGRESS, checks: [], backend: "lmstudio" };
  const pass = (name: string): Check => named(name, { level: "PASS", detail: "" });
  const fail = (name: string): Check => named(name, { level: "FAIL", detail: "" });
  const cases: Array<[string, Partial<GuideFacts>, string]> = [
    ["no checks loaded says nothing", {}, "unknown"],
    ["OpenCode missing", { checks: [fail("OpenCode"), pass("lms CLI")] }, "opencode"],
    ["lms missing with LM Studio", { checks: [pass("OpenCode"), fail("lms CLI")] }, "lms"],
    ["lms missing does not matter with Ollama", { checks: [pass("OpenCode")], backend: "ollama" }, "ready"],
    ["everything in place", { checks: [pass("OpenCode"), pass("lms CLI")] }, "ready"],
    ["an installation running", { actionState: "installing", checks: [fail("OpenCode")] }, "progress"],
  ];
  for (const [name, facts, kind] of cases) {
    it(name, () => expect(guideEnvironment({ ...base, ...facts }).kind).toBe(kind));
  }
});
