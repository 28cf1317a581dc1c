// The Setup Center's decisions as tables of situations: the next action, the
// stage rail, the verification chain, the checks shown, the activity headline
// and the progress card.
import { describe, expect, it } from "vitest";
import type { Check, FleetStatus } from "../../lib/protocol";
import { IDLE_PROGRESS } from "../setup/slice";
import {
  activityHeadline,
  checkGroups,
  nextAction,
  offersLmsInstall,
  offersOllamaInstall,
  progressCard,
  serverPanel,
  setupCenterProgress,
  stageRail,
  stepLayer,
  verifyChain,
  type SetupFacts,
} from "./setupCenter";
import type { SetupProgress, VerificationStep } from "./slice";
import { named } from "../../test/checks";

const pass = (name: string, stage?: string): Check => named(name, { level: "PASS", detail: "ok", stage });
const warn = (name: string, stage?: string): Check => named(name, { level: "WARN", detail: "maybe", stage, remedy: `Consider ${name}.` });
const fail = (name: string, stage?: string, remedy?: string): Check => named(name, { level: "FAIL", detail: `${name} is missing`, stage, remedy });

const loadedFleet: FleetStatus = { loaded_instances: [{ instance_id: "coder", model_key: "coder" }], downloaded_models: [{ key: "coder" }] };
const emptyFleet: FleetStatus = { loaded_instances: [], downloaded_models: [] };
const downloadedFleet: FleetStatus = { loaded_instances: [], downloaded_models: [{ key: "coder" }] };
const tools = [pass("Git", "System"), pass("OpenCode", "System"), pass("lms CLI", "System"), pass("LM Studio native API", "Runtime")];
const step = (name: string, success: boolean, layer?: string, extra: Partial<VerificationStep> = {}): VerificationStep => ({
  name,
  success,
  detail: `${name} ${success ? "passed" : "failed"}`,
  layer,
  ...extra,
});
const wholeChain = [
  step("Git executable", true, "Git"),
  step("LM Studio server", true, "LM Studio"),
  step("Direct model inference", true, "Model"),
  step("OpenCode model catalog", true, "OpenCode"),
  step("Worktree creation", true, "Korvane"),
];

const facts = (overrides: Partial<SetupFacts>): SetupFacts => ({
  checks: [],
  fleet: null,
  backend: "lmstudio",
  steps: [],
  actionState: "idle",
  setupLog: [],
  ...overrides,
});

describe("the next action", () => {
  it.each<[string, Partial<SetupFacts>, number, string, string[]]>([
    ["nothing known yet", {}, 1, "Check the environment", ["Check now"]],
    ["OpenCode missing", { checks: [fail("Git", "System"), fail("OpenCode", "System")] }, 5, "Set up Git", ["Re-check"]],
    ["OpenCode first", { checks: [pass("Git", "System"), fail("OpenCode", "System"), fail("LM Studio server", "Runtime")] }, 2, "Install OpenCode", ["Install OpenCode"]],
    [
      "the server down and no lms",
      { checks: [pass("Git", "System"), pass("OpenCode", "System"), warn("lms CLI", "System"), fail("LM Studio server", "Runtime")] },
      3,
      "Download lms CLI",
      ["Download lms CLI", "Get LM Studio Desktop"],
    ],
    [
      "the server down with lms: a repair starts it",
      { checks: [...tools.slice(0, 3), fail("LM Studio server", "Runtime")], fleet: emptyFleet },
      6,
      "Repair the required items",
      ["Apply safe repairs"],
    ],
    ["no model downloaded", { checks: [...tools, fail("Loaded models", "Model")], fleet: emptyFleet }, 4, "Download a model", ["Open Model library"]],
    ["a model downloaded", { checks: [...tools, fail("Loaded models", "Model")], fleet: downloadedFleet }, 4, "Choose a model to load", ["Choose a model"]],
    ["nothing fails but nothing is loaded", { checks: tools, fleet: downloadedFleet }, 4, "Choose a model to load", ["Choose a model"]],
    ["no checks but an empty fleet", { fleet: emptyFleet }, 4, "Download a model", ["Open Model library"]],
    [
      "the project not configured",
      { checks: [...tools, fail("Korvane configuration", "Project")], fleet: loadedFleet },
      6,
      "Repair the required items",
      ["Apply safe repairs"],
    ],
    [
      "lms missing with nothing failing",
      { checks: [pass("Git", "System"), pass("OpenCode", "System"), pass("LM Studio native API", "Runtime")], fleet: loadedFleet },
      7,
      "Download lms CLI",
      ["Download lms CLI", "Get LM Studio Desktop"],
    ],
    [
      "verification failed at the model",
      { checks: tools, fleet: loadedFleet, steps: [wholeChain[0], wholeChain[1], step("Direct model inference", false, "Model", { remedy: "Load a bigger model." })] },
      8,
      "Model needs attention",
      ["Verify setup"],
    ],
    ["verified", { checks: tools, fleet: loadedFleet, steps: wholeChain }, 9, "Setup is verified", ["Verify again"]],
    ["ready to verify", { checks: tools, fleet: loadedFleet }, 10, "Verify setup", ["Verify setup"]],
    ["verifying", { checks: tools, fleet: loadedFleet, actionState: "testing" }, 0, "Verifying setup", ["Stop verification"]],
    ["installing OpenCode", { checks: [fail("OpenCode", "System")], actionState: "installing" }, 2, "Install OpenCode", ["Installing OpenCode…"]],
    ["repairing", { checks: [...tools, fail("Korvane configuration", "Project")], actionState: "repairing" }, 6, "Repair the required items", ["Applying repairs…"]],
    // No repair connects the agent without a chosen model; a combination does.
    ["the agent unconnected, no model chosen", { checks: [...tools, fail("OpenCode → LM Studio", "Project", "Save a model combination.")], fleet: loadedFleet, modelChosen: false }, 6, "Choose the models for this project", ["Choose models"]],
    ["the agent unconnected, a model chosen", { checks: [...tools, fail("OpenCode → LM Studio", "Project")], fleet: loadedFleet, modelChosen: true }, 6, "Repair the required items", ["Apply safe repairs"]],
    // A run needs a repository, which only initializing gives: it comes before
    // the project's files, and no repair is offered for it.
    [
      "a folder that is not a repository",
      { checks: [...tools, fail("OpenCode → LM Studio", "Project"), fail("Git repository", "Project")], fleet: loadedFleet, modelChosen: true },
      6,
      "Make this folder a Git repository",
      ["Initialize Git safely"],
    ],
    ["a folder being made a repository", { checks: [...tools, fail("Git repository", "Project")], fleet: loadedFleet, actionState: "repairing" }, 6, "Make this folder a Git repository", ["Initializing Git…"]],
  ])("%s", (_name, given, row, heading, labels) => {
    const card = nextAction(facts(given));
    expect([card.row, card.heading, card.buttons.map((button) => button.label)]).toEqual([row, heading, labels]);
  });

  it("names the failing layer's detail and remedy, and the failing checks by name", () => {
    const failed = nextAction(
      facts({ checks: tools, fleet: loadedFleet, steps: [wholeChain[0], step("Direct model inference", false, "Model", { remedy: "Load a bigger model." })] }),
    );
    expect(failed.text).toBe("Direct model inference failed Fix: Load a bigger model.");
    const unnamed = nextAction(facts({ checks: tools, fleet: loadedFleet, steps: [{ name: "Merge", success: false, detail: "" }] }));
    expect([unnamed.heading, unnamed.text]).toEqual(["Korvane needs attention", "Verification did not complete."]);
    const repair = nextAction(facts({ checks: [...tools, fail("Korvane configuration", "Project"), fail("OpenCode → LM Studio", "Project")], fleet: loadedFleet }));
    expect(repair.text).toBe("Korvane configuration, OpenCode → LM Studio must be ready before the system test.");
    const item = nextAction(facts({ checks: [fail("Git", "System", "Install Git first.")] }));
    expect(item.text).toBe("Install Git first.");
    // The tab that loads a model is Model combinations.
    const load = nextAction(facts({ checks: [...tools, fail("Loaded models", "Model")], fleet: downloadedFleet }));
    expect(load.text).toBe("Everything else is ready. Load one downloaded model in Model combinations and Korvane measures it for you.");
  });

  it("takes the first failing check of the earliest stage, in the doctor's order within it", () => {
    // A Project failure listed first, then two System failures: Git wins over OpenCode.
    const card = nextAction(facts({ checks: [fail("Korvane configuration", "Project"), fail("Git", "System"), fail("OpenCode", "System")] }));
    expect(card.heading).toBe("Set up Git");
    // A check without a stage counts as System.
    expect(nextAction(facts({ checks: [fail("Context length", "Model"), fail("OpenCode")] })).heading).toBe("Install OpenCode");
  });

  it("reads ready only with checks, none failing, and a model loaded", () => {
    expect(nextAction(facts({ checks: tools, fleet: loadedFleet })).ready).toBe(true);
    expect(nextAction(facts({ checks: tools, fleet: emptyFleet })).ready).toBe(false);
    expect(nextAction(facts({ checks: [...tools, fail("Git", "System")], fleet: loadedFleet })).ready).toBe(false);
    expect(nextAction(facts({ fleet: loadedFleet })).ready).toBe(false);
  });

  it("shows the newest log line while verifying, and says the chain with the selected backend", () => {
    const testing = nextAction(facts({ actionState: "testing", setupLog: [{ time: "10:00:00", message: "Passed · Git executable: ok", tone: "success" }] }));
    expect(testing.text).toBe("Passed · Git executable: ok");
    expect(nextAction(facts({ actionState: "testing" })).text).toBe("Starting with Git…");
    const llama = nextAction(facts({ backend: "llamacpp", checks: [pass("Git", "System"), pass("OpenCode", "System")], fleet: loadedFleet }));
    expect(llama.text).toBe("All required checks pass. Verify Git → llama.cpp → model → OpenCode → Korvane in one operation.");
  });
});

describe("the layer of a verification step", () => {
  it.each([
    ["Git executable", undefined, "Git"],
    ["Worktree creation", undefined, "Git"],
    ["Ollama server", undefined, "Ollama"],
    ["llama-server health", undefined, "llama.cpp"],
    ["llama.cpp slots", undefined, "llama.cpp"],
    ["vLLM server", undefined, "vLLM"],
    ["LM Studio server", undefined, "LM Studio"],
    ["Direct MODEL inference", undefined, "Model"],
    ["OpenCode executable", undefined, "OpenCode"],
    ["Merge", undefined, "Korvane"],
    ["Worktree creation", "Korvane", "Korvane"],
  ])("%s (layer %s) belongs to %s", (name, layer, expected) => {
    expect(stepLayer({ name, layer })).toBe(expected);
  });
});

describe("the verification chain", () => {
  const states = (backend: string, steps: VerificationStep[], verifying: boolean) =>
    verifyChain(backend, steps, verifying).map((layer) => [layer.layer, layer.state]);

  it("runs the first layer without steps whose earlier layers passed, and the Korvane layer once it has steps", () => {
    expect(states("lmstudio", wholeChain.slice(0, 2), true)).toEqual([
      ["Git", "passed"],
      ["LM Studio", "passed"],
      ["Model", "running"],
      ["OpenCode", "pending"],
      ["Korvane", "pending"],
    ]);
    expect(states("lmstudio", wholeChain, true).at(-1)).toEqual(["Korvane", "running"]);
    expect(states("lmstudio", wholeChain, false).at(-1)).toEqual(["Korvane", "passed"]);
    expect(verifyChain("lmstudio", [], true)[0]).toMatchObject({ state: "running", detail: "Checking Git…" });
    expect(verifyChain("lmstudio", [], true)[1]).toMatchObject({ state: "pending", detail: "Waiting for the previous layer." });
  });

  it("marks the failing layer with its detail and remedy and runs nothing after it", () => {
    const steps = [wholeChain[0], step("LM Studio server", false, "LM Studio", { remedy: "Start the server." })];
    const chain = verifyChain("lmstudio", steps, true);
    expect(chain[1]).toEqual({ layer: "LM Studio", state: "failed", detail: "LM Studio server failed", remedy: "Start the server." });
    expect(chain.slice(2).map((layer) => layer.state)).toEqual(["pending", "pending", "pending"]);
  });

  // A verification proves what held then: a layer whose live check fails
  // since reads failed, with what fails now, and a passed one stays passed.
  it("follows a check that fails since the verification passed", () => {
    const down: Check = named("LM Studio server", { level: "FAIL", detail: "HTTP 503", stage: "Runtime", remedy: "Start the server." });
    const chain = verifyChain("lmstudio", wholeChain, false, [pass("Git", "System"), down]);
    expect(chain.map((layer) => [layer.layer, layer.state, layer.detail])).toEqual([
      ["Git", "passed", "Git executable passed"],
      ["LM Studio", "failed", "Now: HTTP 503"],
      ["Model", "passed", "Direct model inference passed"],
      ["OpenCode", "passed", "OpenCode model catalog passed"],
      ["Korvane", "passed", "Worktree creation passed"],
    ]);
    expect(chain[1].remedy).toBe("Start the server.");
  });

  it("names the selected backend as the second layer", () => {
    expect(verifyChain("llamacpp", [], false).map((layer) => layer.layer)).toEqual(["Git", "llama.cpp", "Model", "OpenCode", "Korvane"]);
    expect(verifyChain("mystery", [], false)[1].layer).toBe("LM Studio");
  });
});

describe("the stage rail", () => {
  it("counts each present stage and points at the first required stage not done", () => {
    const rail = stageRail([pass("Git", "System"), fail("Loaded models", "Model"), fail("Selected model", "Model"), warn("Capacity profile", "Optional"), fail("Korvane configuration", "Project")]);
    expect(rail).toEqual({
      caption: "Stage 2 of 3",
      stages: [
        { stage: "System", total: 1, blockers: 0, state: "done" },
        { stage: "Model", total: 2, blockers: 2, state: "blocked" },
        { stage: "Project", total: 1, blockers: 1, state: "blocked" },
        { stage: "Optional", total: 1, blockers: 0, state: "optional" },
      ],
    });
  });

  it.each<[string, Check[]]>([
    ["no checks", []],
    ["every required stage done", [pass("Git", "System"), warn("Capacity profile", "Optional"), pass("Korvane configuration", "Project")]],
    ["only optional failures", [pass("Git", "System"), fail("Fleet profile", "Optional")]],
  ])("is hidden with %s", (_name, checks) => {
    expect(stageRail(checks)).toBeNull();
  });
});

describe("the checks panel", () => {
  it("groups what needs attention by stage in stage order, and everything when asked", () => {
    const checks = [warn("Capacity profile", "Optional"), pass("Git", "System"), fail("OpenCode"), fail("Korvane configuration", "Project")];
    expect(checkGroups(checks, false).map((group) => [group.stage, group.checks.map((check) => check.name)])).toEqual([
      ["System", ["OpenCode"]],
      ["Project", ["Korvane configuration"]],
      ["Optional", ["Capacity profile"]],
    ]);
    expect(checkGroups(checks, true)[0].checks.map((check) => check.name)).toEqual(["Git", "OpenCode"]);
    expect(checkGroups([pass("Git", "System")], false)).toEqual([]);
  });

  // Without a project the machine's checks have no project stage; the panel
  // says what would check it, in its place.
  it("stands a placeholder for the project stage when no project is open", () => {
    const checks = [fail("OpenCode"), warn("Capacity profile", "Optional")];
    expect(checkGroups(checks, false, false).map((group) => [group.stage, group.checks.length, group.placeholder ?? null])).toEqual([
      ["System", 1, null],
      ["Project", 0, "Open a project to check it."],
      ["Optional", 1, null],
    ]);
    expect(checkGroups([], false, false)).toEqual([]);
  });
});

const progress = (fields: Partial<SetupProgress>): SetupProgress => ({ ...IDLE_PROGRESS, active: true, ...fields });

describe("the progress card", () => {
  it.each<[string, Partial<SetupProgress>, string, string, string, number | null]>([
    ["an OpenCode download", { component: "OpenCode", stage: "downloading", step: 2, totalSteps: 4, percent: 62.4, message: "Running: npm install -g opencode-ai" }, "Running: npm install -g opencode-ai", "Step 2 of 4 · OpenCode · Downloading", "62%", 62.4],
    ["a pass at its start", { component: "System", stage: "preparing", step: 1, totalSteps: 5, percent: 1, message: "" }, "Setting up System…", "Step 1 of 5 · System · Preparing", "1%", 4],
    ["a finished pass", { component: "OpenCode", stage: "completed", step: 4, totalSteps: 4, percent: 100, message: "Setup complete." }, "OpenCode ready", "Step 4 of 4 · OpenCode · Completed", "100%", 100],
    ["a pass that finished with a choice left", { component: "OpenCode", stage: "completed", step: 4, totalSteps: 4, percent: 100, message: "Safe repair finished; a user choice is still required." }, "Safe repair finished; a user choice is still required.", "Step 4 of 4 · OpenCode · Completed", "100%", 100],
    ["a pass that finished with failures", { component: "System", stage: "completed", step: 5, totalSteps: 5, percent: 100, message: "Safe repair finished with 1 item(s) needing attention." }, "Safe repair finished with 1 item(s) needing attention.", "Step 5 of 5 · System · Completed", "100%", 100],
    ["one step without a percent", { component: null, stage: null, step: 1, totalSteps: 1, percent: null, message: "" }, "Setting up environment…", "Working", "In progress", null],
  ])("%s", (_name, fields, title, subtitle, percentText, width) => {
    const card = progressCard(progress(fields));
    expect([card.title, card.subtitle, card.percentText, card.barWidth]).toEqual([title, subtitle, percentText, width]);
  });

  it("names the installer's steps for OpenCode and the repair's otherwise, each done, active or numbered", () => {
    const steps = (fields: Partial<SetupProgress>) => progressCard(progress(fields)).steps.map((entry) => `${entry.name}:${entry.state}`);
    expect(steps({ component: "OpenCode", step: 2, totalSteps: 4, percent: 40 })).toEqual([
      "Check installer:done",
      "Download & install:active",
      "Verify binary:numbered",
      "Configure:numbered",
    ]);
    expect(steps({ component: "Runtime", step: 3, totalSteps: 5, percent: 40 })).toEqual([
      "Diagnostics:done",
      "Git:done",
      "Runtime:active",
      "OpenCode:numbered",
      "Configuration:numbered",
    ]);
    expect(steps({ component: "System", stage: "completed", step: 1, totalSteps: 5, percent: 100 }).every((entry) => entry.endsWith(":done"))).toBe(true);
    expect(steps({ component: "Configuration", step: 1, totalSteps: 1 })).toEqual([]);
  });

  it("shows the detail only when it says more than the message", () => {
    expect(progressCard(progress({ message: "Installing", detail: "Installing" })).detail).toBeNull();
    expect(progressCard(progress({ message: "Installing", detail: "added 1 package" })).detail).toBe("added 1 package");
  });

  it("stands in with the action's own progress before the core reports any", () => {
    const log = [{ time: "10:00:00", message: "Preparing approved installation: lms…", tone: "info" as const }];
    expect(setupCenterProgress("installing", { ...IDLE_PROGRESS, component: "lms" }, log)).toMatchObject({
      component: "lms",
      stage: "downloading",
      step: 2,
      totalSteps: 4,
      percent: null,
      message: "Preparing approved installation: lms…",
    });
    expect(setupCenterProgress("repairing", IDLE_PROGRESS, [])).toMatchObject({
      component: "Environment",
      stage: "repairing",
      step: 1,
      totalSteps: 5,
      message: "Repairing environment…",
    });
    const live = progress({ component: "OpenCode", percent: 50 });
    expect(setupCenterProgress("installing", live, log)).toBe(live);
    expect(setupCenterProgress("idle", IDLE_PROGRESS, log)).toBeNull();
    expect(setupCenterProgress("testing", IDLE_PROGRESS, log)).toBeNull();
  });
});

describe("the live activity headline", () => {
  const log = [{ time: "10:00:00", message: "Passed · Git executable: ok", tone: "success" as const }];
  it.each<[string, Parameters<typeof activityHeadline>, { title: string; detail: string } | null]>([
    ["idle", ["idle", IDLE_PROGRESS, log], null],
    ["an installation reporting", ["installing", progress({ component: "lms CLI", percent: 49.6, message: "Downloading", detail: "curl 40%" }), log], { title: "Installing lms CLI · 50%", detail: "curl 40%" }],
    ["a repair reporting", ["repairing", progress({ percent: null, message: "Inspecting" }), log], { title: "Setup in progress", detail: "Inspecting" }],
    ["a verification", ["testing", IDLE_PROGRESS, log], { title: "Setup verification is running", detail: "Passed · Git executable: ok" }],
    ["a re-check with no log", ["checking", IDLE_PROGRESS, []], { title: "Checking live services", detail: "Waiting for the next update…" }],
    ["a backend switch", ["switching-backend", IDLE_PROGRESS, log], { title: "Setup is working", detail: "Passed · Git executable: ok" }],
  ])("%s", (_name, args, expected) => {
    expect(activityHeadline(...args)).toEqual(expected);
  });
});

describe("the server panel", () => {
  const inference = { backend: "ollama", base_url: "http://127.0.0.1:11500", model: null };
  it("believes the backend's own status first, then the checks, and shows its address", () => {
    const status = { backend: "ollama", base_url: "http://127.0.0.1:11600", reachable: false, error: "refused" };
    expect(serverPanel("ollama", status, [pass("Ollama native API", "Runtime")], inference)).toEqual({
      title: "Server control (Ollama)",
      running: false,
      address: "http://127.0.0.1:11600",
    });
    // Another backend's status says nothing of this one.
    const other = { ...status, backend: "lmstudio", reachable: true };
    expect(serverPanel("ollama", other, [pass("Ollama native API", "Runtime")], inference)).toMatchObject({ running: true, address: "http://127.0.0.1:11500" });
    expect(serverPanel("vllm", null, [], inference)).toMatchObject({ running: false, address: "http://127.0.0.1:8000" });
  });
});

// The backend panel offers an installation by what the checks say of that
// backend's own tool and server: another backend's passing tool or server
// (the checks from before a switch) stand for nothing here.
describe("the backend panel's installations", () => {
  it.each<[string, Check[], boolean, boolean]>([
    ["no checks yet", [], false, false],
    ["nothing of either passes", [pass("Git")], true, true],
    ["Ollama's CLI passes", [pass("Ollama CLI")], false, true],
    ["Ollama's server answers without its CLI", [pass("Ollama native API")], false, true],
    ["LM Studio's tool and server pass", [pass("lms CLI"), pass("LM Studio native API")], true, false],
    ["llama.cpp's tool passes", [pass("llama-server CLI")], true, true],
  ])("with %s", (_name, checks, ollama, lms) => {
    expect(offersOllamaInstall(checks, "MacIntel")).toBe(ollama);
    expect(offersLmsInstall(checks)).toBe(lms);
  });
});
