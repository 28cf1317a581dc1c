// The setup actions against a scripted core through the real bridge client:
// what each sends, what it logs, what reaches the banner, and the progress
// events that drive the card.
import { describe, expect, it } from "vitest";
import type { Check, HealthAnswer, ServerStatus } from "../../lib/protocol";
import { makeApp, projectInfo, settled, workingCore, type CoreTable } from "../../test/harness";
import { approveInstallation, runRepair } from "./installs";
import { controlServer, recheck, stopVerification, switchBackend, verifySetup } from "./setupActions";
import { progressCard } from "./setupCenter";
import { setupResultNow } from "./setupOutcome";
import type { TransferStatus } from "../library/slice";
import { named } from "../../test/checks";

const pass = (name: string): Check => named(name, { level: "PASS", detail: "ok" });
const fail = (name: string): Check => named(name, { level: "FAIL", detail: "missing" });
// A check a pass left, as the page keeps it.
const left = (name: string) => {
  const { id, backend } = fail(name);
  return { id, name, backend: backend ?? null };
};

const alpha = projectInfo("/work/alpha");

// The health poll's answer while LM Studio answers with nothing loaded.
const LM_STUDIO_ANSWERING: HealthAnswer = {
  reachable: true,
  backend: "lmstudio",
  error: null,
  configured_model: null,
  loaded_models: [],
  selected_model: null,
  checks: [
    named("LM Studio native API", { level: "PASS", detail: "reachable · live check", stage: "Runtime" }),
    named("Loaded models", { level: "FAIL", detail: "none loaded", stage: "Model" }),
    named("Selected model", { level: "FAIL", detail: "no model is selected for this project", stage: "Model" }),
  ],
  replaces: ["native_api", "models", "selected_model", "server"],
};

async function openAlpha(extra: CoreTable = {}) {
  const harness = makeApp(workingCore([alpha], extra));
  await harness.app.openProject(alpha.path);
  await settled();
  return harness;
}

const messages = (app: { state: { setup: { setupLog: Array<{ tone: string; message: string }> } } }) =>
  app.state.setup.setupLog.map((line) => [line.tone, line.message]);

const status = (reachable: boolean, error: string | null = null): ServerStatus => ({
  backend: "lmstudio",
  base_url: "http://127.0.0.1:1234",
  reachable,
  error,
});

describe("re-check", () => {
  it("reads the project's facts again between its two log lines, and logs a failure", async () => {
    let doctor: unknown = [];
    const { app, shell } = await openAlpha({ doctor: () => doctor });
    const before = shell.sentNamed("doctor").length;
    await recheck(app);
    expect(shell.sentNamed("doctor").length).toBe(before + 1);
    expect(messages(app).slice(-2)).toEqual([
      ["info", "Re-checking Git, LM Studio, OpenCode, models, and project configuration…"],
      ["success", "Environment checks refreshed."],
    ]);
    doctor = new Error("The doctor could not read korvane.toml.");
    await recheck(app);
    expect(app.state.banner).toBe("The doctor could not read korvane.toml.");
    expect(messages(app).at(-1)).toEqual(["error", "The doctor could not read korvane.toml."]);
    expect(app.state.setup.actionState).toBe("idle");
  });
});

describe("the repair pass", () => {
  it("starts a safe repair with its own progress and ends it when the core answers", async () => {
    let release: (value: unknown) => void = () => {};
    const { app, shell } = await openAlpha({
      "setup.repair_safe": () => new Promise((resolve) => (release = resolve)),
    });
    const pass = runRepair(app, []);
    expect(app.state).toMatchObject({
      setup: {
        actionState: "repairing",
        setupProgress: { active: true, component: "System", stage: "preparing", step: 1, totalSteps: 5, percent: 5, message: "Starting a safe repair pass…" },
      },
    });
    await settled();
    expect(shell.sentNamed("setup.repair_safe").map((line) => line.payload)).toEqual([{ root: alpha.path, approved_components: [] }]);
    release({ messages: [], failures: [] });
    await pass;
    expect(messages(app)).toEqual([
      ["info", "Starting a safe repair pass…"],
      ["success", "Everything was already configured; no changes were needed."],
    ]);
    expect(app.state.setup.setupProgress).toMatchObject({ active: false, percent: 100, stage: "completed" });
  });

  // A pass that leaves an item is not reported as a success: the log, the
  // card and the note where the card stood name what is left and how.
  it("names what a pass left and the step that clears it", async () => {
    const agent = "OpenCode → LM Studio";
    const remedy = "No model is chosen yet, so Apply safe repairs cannot connect OpenCode. Save a model combination in Environment -> Model combinations; Korvane then writes its models into this project's opencode.json.";
    const outcome = {
      messages: [
        "Model concurrency is managed automatically within LM Studio's reported ceiling.",
        `Automatic setup completed every safe available action. Still required: ${agent}.`,
        `${agent}: ${remedy}`,
      ],
      failures: [],
      still_required: [named(agent, { level: "FAIL", detail: "not configured for this project", stage: "Project", remedy })],
    };
    let release: (value: unknown) => void = () => {};
    const { app, shell } = await openAlpha({ "setup.repair_safe": () => new Promise((resolve) => (release = resolve)) });
    const pass = runRepair(app, []);
    await settled();
    shell.event("setup.progress", { message: `Setup finished; still required: ${agent}.`, percent: 100, stage: "completed", component: "System", step: 5, total_steps: 5, still_required: [agent] });
    // A finished card with an item left is not a ready one.
    expect(progressCard(app.state.setup.setupProgress).title).toBe(`Setup finished; still required: ${agent}.`);
    shell.event("setup.completed", { outcome, log_path: "/work/alpha/.korvane/logs/setup.log" });
    expect(messages(app).at(-1)).toEqual(["warning", `Safe repair pass finished; still required: ${agent}. Refreshing environment checks…`]);
    release(outcome);
    await pass;
    expect(messages(app).slice(-3)).toEqual([
      ["success", "Model concurrency is managed automatically within LM Studio's reported ceiling."],
      ["warning", `Automatic setup completed every safe available action. Still required: ${agent}.`],
      ["warning", `${agent}: ${remedy}`],
    ]);
    expect(app.state.setup.setupProgress).toMatchObject({ active: false, stage: "completed", stillRequired: [agent], message: `Setup finished; still required: ${agent}.` });
    expect(app.state.setup.setupResult).toEqual({ title: "Safe repair finished", detail: `Still required: ${agent}.`, tone: "warning", stillRequired: [left(agent)] });
  });

  // Where the installation's card stood, its outcome stays until dismissed.
  it.each([
    [["OpenCode"], { messages: ["OpenCode installer completed."], failures: [], still_required: [] }, { title: "OpenCode installed", detail: "Nothing else is required.", tone: "success", stillRequired: [] }],
    [["lms"], { messages: ["LM Studio llmster installer completed."], failures: [], still_required: [named("Loaded models", { level: "FAIL", detail: "none loaded" })] }, { title: "lms CLI installed", detail: "Still required: Loaded models.", tone: "warning", stillRequired: [left("Loaded models")] }],
    [["OpenCode"], { messages: [], failures: ["OpenCode installation failed: exit code 1."] }, { title: "OpenCode did not install", detail: "OpenCode installation failed: exit code 1.", tone: "error" }],
    [["OpenCode"], { messages: [], failures: [] }, { title: "OpenCode needed no installation", detail: "Nothing else is required.", tone: "success", stillRequired: [] }],
  ] as const)("an installation of %j ends with a word on its outcome", async (components, outcome, result) => {
    const { app } = await openAlpha({ "setup.repair_safe": () => outcome });
    await runRepair(app, [...components]);
    expect(app.state.setup.setupResult).toEqual(result);
  });

  // The note where the card stood follows the checks: what the pass left
  // and passes since is no longer named.
  it.each<[string, string[], Check[], string, string]>([
    ["both cleared", ["Loaded models", "Selected model"], [pass("Loaded models"), pass("Selected model")], "Nothing else is required now.", "success"],
    ["one cleared", ["Loaded models", "Selected model"], [pass("Loaded models"), fail("Selected model")], "Still required: Selected model.", "warning"],
    ["its check gone with the server", ["Loaded models"], [fail("LM Studio server")], "Still required: Loaded models.", "warning"],
  ])("after the pass, %s", (_name, names, checks, detail, tone) => {
    const result = { title: "OpenCode installed", detail: `Still required: ${names.join(", ")}.`, tone: "warning" as const, stillRequired: names.map(left) };
    expect(setupResultNow(result, checks)).toMatchObject({ title: "OpenCode installed", detail, tone });
  });

  it("asks the consent of each installation in words true of this machine", async () => {
    const { app, native } = await openAlpha({ "setup.repair_safe": { messages: [], failures: [] } });
    await approveInstallation(app, "OpenCode", "Linux x86_64");
    await approveInstallation(app, "OpenCode", "MacIntel");
    await approveInstallation(app, "Ollama", "MacIntel");
    expect(native.confirms.map((confirm) => [confirm.title, confirm.kind])).toEqual([
      ["Install OpenCode", "info"],
      ["Install OpenCode", "info"],
      ["Install Ollama", "warning"],
    ]);
    expect(native.confirms[0].message).toContain("already available on this machine (npm)");
    expect(native.confirms[0].message).not.toContain("Mac");
    expect(native.confirms[1].message).toContain("already available on this Mac (Homebrew or npm)");
    expect(native.confirms[2].message).toContain("The macOS runtime is roughly 300 MB");
  });
});

describe("the core's setup events", () => {
  it("follow the pass that runs: progress while it runs, only the log otherwise", async () => {
    let release: (value: unknown) => void = () => {};
    const { app, shell } = await openAlpha({ "setup.repair_safe": () => new Promise((resolve) => (release = resolve)) });
    // A download's lines reach the log but leave the card alone.
    shell.event("setup.progress", { message: "Downloading coder · 40%", percent: 40, component: "Model", stage: "downloading" });
    expect(app.state.setup.setupProgress.active).toBe(false);
    expect(messages(app).at(-1)).toEqual(["info", "Downloading coder · 40%"]);

    const pass = approveInstallation(app, "OpenCode", "Linux x86_64");
    await settled();
    shell.event("setup.progress", { message: "Running: npm install -g opencode-ai", detail: "npm", percent: 62, component: "OpenCode", stage: "downloading", step: 2, total_steps: 4 });
    expect(app.state.setup.setupProgress).toMatchObject({ active: true, component: "OpenCode", step: 2, totalSteps: 4, percent: 62 });
    // Each event adds its message, one equal to the last line too.
    for (const line of ["added 1 package", "[####] reify: 40%", "[#####] reify: 100%"]) {
      shell.event("setup.progress", { message: "Running: npm install -g opencode-ai", detail: line, percent: 70, component: "OpenCode", stage: "downloading", step: 2, total_steps: 4 });
    }
    expect(app.state.setup.setupLog.filter((line) => line.message === "Running: npm install -g opencode-ai")).toHaveLength(4);
    expect(app.state.setup.setupProgress.detail).toBe("[#####] reify: 100%");
    shell.event("setup.progress", { message: "Downloading coder · 40%" });
    shell.event("setup.progress", { message: "Downloading coder · 40%" });
    expect(messages(app).slice(-2)).toEqual([
      ["info", "Downloading coder · 40%"],
      ["info", "Downloading coder · 40%"],
    ]);
    // Two heartbeats in a row leave one line.
    shell.event("setup.progress", { message: "Process active · 5s" });
    shell.event("setup.progress", { message: "Process active · 10s" });
    expect(app.state.setup.setupLog.filter((line) => line.message.startsWith("Process active"))).toEqual([
      expect.objectContaining({ message: "Process active · 10s" }),
    ]);
    // A progress event without numbers falls back to the card's defaults.
    shell.event("setup.progress", { message: "", percent: "soon" });
    expect(app.state.setup.setupProgress).toMatchObject({ step: 1, totalSteps: 5, percent: null, message: "Setting up environment…" });
    shell.event("setup.completed", { log_path: "/work/alpha/.korvane/logs/setup.log" });
    expect(app.state).toMatchObject({ setup: { setupLogPath: "/work/alpha/.korvane/logs/setup.log", setupProgress: { active: false, percent: 100 } } });
    expect(messages(app).at(-1)).toEqual(["success", "Safe repair pass completed. Refreshing environment checks…"]);
    release({ messages: ["OpenCode installer completed."], failures: [] });
    await pass;
    expect(messages(app).at(-1)).toEqual(["success", "OpenCode installer completed."]);
  });
});

describe("the backend switch", () => {
  it.each<[TransferStatus, boolean]>([
    ["downloading", false],
    ["pausing", false],
    ["cancelling", false],
    ["paused", true],
    ["completed", true],
  ])("with a download %s is allowed: %s", async (transferStatus, allowed) => {
    const { app, shell } = await openAlpha({
      "inference.configure": ({ backend }: Record<string, unknown>) => ({ backend }),
      "inference.server.status": { ...status(false, "refused"), backend: "ollama" },
    });
    app.set({ library: { transfers: [{ model: "coder", backend: "lmstudio", status: transferStatus, percent: 10, detail: "", startedAt: 0 }] } });
    await switchBackend(app, "ollama");
    expect(shell.sentNamed("inference.configure").length).toBe(allowed ? 1 : 0);
    expect(app.state.banner).toBe(allowed ? null : "Pause or cancel the active model download before switching inference backends.");
  });

  it("shows the new backend at once, asks its server's status, and says what it changed", async () => {
    const { app, shell } = await openAlpha({
      "inference.configure": ({ backend }: Record<string, unknown>) => ({ backend }),
      "inference.server.status": { ...status(false, "refused"), backend: "ollama", base_url: "http://127.0.0.1:11434" },
    });
    app.set({ setup: { verificationSteps: [{ name: "Git executable", success: true, detail: "ok" }] } });
    const switching = switchBackend(app, "ollama");
    expect(app.state).toMatchObject({
      setup: {
        actionState: "switching-backend",
        verificationSteps: [],
      },
      environment: { inference: { backend: "ollama", base_url: "http://127.0.0.1:11434", model: null } },
    });
    await switching;
    expect(shell.sentNamed("inference.configure").map((line) => line.payload)).toEqual([{ root: alpha.path, backend: "ollama" }]);
    expect(shell.sentNamed("inference.server.status").map((line) => line.payload)).toEqual([{ root: alpha.path, backend: "ollama" }]);
    expect(app.state.environment.serverStatus).toMatchObject({ backend: "ollama", reachable: false });
    expect(messages(app)).toEqual([
      ["info", "Switching this machine's inference backend to Ollama…"],
      ["success", "Ollama selected. No software was downloaded. Setup now shows anything this machine still needs."],
    ]);
    expect(app.state.setup.actionState).toBe("idle");
  });

  it("keeps the switched backend's checks over a health answer the old backend sent meanwhile", async () => {
    let answerHealth: (value: unknown) => void = () => {};
    let doctor: unknown = [named("LM Studio native API", { level: "PASS", detail: "reachable", stage: "Runtime" })];
    const { app } = await openAlpha({
      doctor: () => doctor,
      "inference.health": () => new Promise((resolve) => (answerHealth = resolve)),
      "inference.configure": ({ backend }: Record<string, unknown>) => ({ backend }),
      "inference.server.status": { ...status(false, "refused"), backend: "ollama" },
    });
    const poll = app.health.poll();
    await settled();
    doctor = [named("Ollama server", { level: "FAIL", detail: "refused", stage: "Runtime" })];
    await switchBackend(app, "ollama");
    answerHealth(LM_STUDIO_ANSWERING);
    await poll;
    expect(app.state.environment.checks.map((check) => `${check.level} ${check.name}`)).toEqual(["FAIL Ollama server"]);
  });

  it("keeps a re-check's checks over the health poll's own doctor run that started before it", async () => {
    let answerDoctor: (value: unknown) => void = () => {};
    let health = LM_STUDIO_ANSWERING;
    let doctor: (() => unknown) | unknown = [];
    const { app } = await openAlpha({ doctor: () => (typeof doctor === "function" ? doctor() : doctor), "inference.health": () => health });
    await app.health.poll();
    // The model shows up loaded: the poll reads the doctor again, slowly.
    health = {
      ...health,
      loaded_models: ["coder"],
      selected_model: "coder",
      checks: [
        health.checks[0],
        named("Loaded models", { level: "PASS", detail: "coder", stage: "Model" }),
        named("Selected model", { level: "PASS", detail: "coder (coder)", stage: "Model" }),
      ],
    };
    doctor = () => new Promise((resolve) => (answerDoctor = resolve));
    const poll = app.health.poll();
    await settled();
    doctor = [named("OpenCode → LM Studio", { level: "PASS", detail: "configured", stage: "Project" })];
    await recheck(app);
    answerDoctor([named("OpenCode → LM Studio", { level: "FAIL", detail: "not configured", stage: "Project" })]);
    await poll;
    expect(app.state.environment.checks.map((check) => `${check.level} ${check.name}`)).toEqual(["PASS OpenCode → LM Studio"]);
  });

  it("puts the previous backend back when the core refuses", async () => {
    const { app } = await openAlpha({
      "inference.configure": () => new Error("A run is active. Stop it before changing inference backend."),
    });
    const before = app.state.environment.inference;
    await switchBackend(app, "vllm");
    expect(app.state.environment.inference).toEqual(before);
    expect(app.state.banner).toBe("A run is active. Stop it before changing inference backend.");
    expect(messages(app).at(-1)).toEqual(["error", "A run is active. Stop it before changing inference backend."]);
  });
});

describe("the server buttons", () => {
  it.each<[string, "start" | "stop" | "restart", unknown, string | null, string]>([
    ["a start that answers", "start", { ok: true, status: status(true) }, null, "LM Studio server started successfully."],
    ["a start that never answers", "start", { ok: false, status: status(false, null) }, "the endpoint never answered", "Could not start server: the endpoint never answered"],
    ["a start with the server's error", "start", { ok: false, status: status(false, "Connection refused") }, "Connection refused", "Could not start server: Connection refused"],
    ["a stop", "stop", { ok: true, status: status(false) }, null, "LM Studio server stopped."],
    [
      "a stop the server outlives",
      "stop",
      { ok: false, status: status(true) },
      "LM Studio is still answering at http://127.0.0.1:1234. Korvane could not stop it; quit it from its own app or terminal.",
      "LM Studio is still answering at http://127.0.0.1:1234. Korvane could not stop it; quit it from its own app or terminal.",
    ],
    ["a restart that comes back", "restart", { ok: true, status: status(true) }, null, "LM Studio server restarted successfully."],
    ["a restart that does not", "restart", { ok: false, status: status(false, null) }, "the endpoint never came back", "Could not restart server: the endpoint never came back"],
    ["a refusal", "start", new Error("A project root is required."), "A project root is required.", "A project root is required."],
  ])("%s", async (_name, action, answer, banner, lastLine) => {
    const { app, shell } = await openAlpha({ [`inference.server.${action}`]: () => answer } as CoreTable);
    const before = shell.sentNamed("doctor").length;
    await controlServer(app, action);
    expect(shell.sentNamed(`inference.server.${action}`).map((line) => line.payload)).toEqual([{ root: alpha.path, backend: "lmstudio" }]);
    expect(app.state.banner).toBe(banner);
    expect(messages(app).at(-1)?.[1]).toBe(lastLine);
    expect(app.state.setup.serverBusy).toBe(false);
    // A refresh follows whatever the server did, except when the core refused the command.
    expect(shell.sentNamed("doctor").length).toBe(answer instanceof Error ? before : before + 1);
  });

  it("waits while a setup action runs", async () => {
    const { app, shell } = await openAlpha({ "inference.server.start": { ok: true, status: status(true) } });
    app.set({ setup: { actionState: "repairing" } });
    await controlServer(app, "start");
    expect(shell.sentNamed("inference.server.start")).toEqual([]);
  });
});

describe("verification", () => {
  const passed = [
    { name: "Git executable", success: true, detail: "Git is available.", layer: "Git" },
    { name: "LM Studio server", success: true, detail: "reachable", layer: "LM Studio" },
  ];

  it("logs the time it took and notifies when the chain passes", async () => {
    const { app, native, shell } = await openAlpha({ "smoke.start": { success: true, steps: passed, duration_seconds: 12.34 } });
    await verifySetup(app);
    expect(shell.sentNamed("smoke.start").map((line) => line.payload)).toEqual([{ root: alpha.path }]);
    expect(app.state.setup.verificationSteps).toEqual(passed);
    expect(messages(app)).toEqual([
      ["info", "Verify setup started: Git → LM Studio → model → OpenCode → Korvane."],
      ["success", "Setup verified in 12.3 seconds."],
    ]);
    expect(native.notifications).toEqual([{ title: "Setup verified", body: "Git → LM Studio → model → OpenCode → Korvane passed." }]);
    expect(app.state.banner).toBeNull();
  });

  it.each<[string, Record<string, unknown>, string]>([
    [
      "a failed layer with its remedy",
      { name: "Direct model inference", success: false, detail: "No marker.", layer: "Model", remedy: "Load a bigger model." },
      "Model verification failed: No marker. Fix: Load a bigger model.",
    ],
    ["a step with nothing to say", { name: "Merge", success: false, detail: "" }, "Korvane verification failed: The pipeline did not complete."],
  ])("puts %s in the banner and the log", async (_name, failed, text) => {
    const { app, native } = await openAlpha({ "smoke.start": { success: false, steps: [...passed, failed], duration_seconds: 3 } });
    await verifySetup(app);
    expect(app.state.banner).toBe(text);
    expect(messages(app).at(-1)).toEqual(["error", text]);
    expect(native.notifications).toEqual([]);
  });

  it("stops when asked, without a banner, and logs a failure of the command itself", async () => {
    const { app, shell } = await openAlpha({ "smoke.start": () => new Promise(() => {}) });
    const running = verifySetup(app);
    await settled();
    expect(app.state.setup.actionState).toBe("testing");
    stopVerification(app);
    await running;
    expect(shell.sentNamed("command.cancel").map((line) => line.payload.request_id)).toEqual([shell.sentNamed("smoke.start")[0].id]);
    expect(app.state.banner).toBeNull();
    expect(messages(app).at(-1)).toEqual(["warning", "Setup verification stopped by you."]);
    expect(app.state).toMatchObject({ setup: { actionState: "idle" } });
    // The handle went with the request: a second stop sends nothing.
    stopVerification(app);
    expect(shell.sentNamed("command.cancel")).toHaveLength(1);
  });

  it("reports a command failure and does nothing without a project", async () => {
    const { app } = await openAlpha({ "smoke.start": () => new Error("A run is active.") });
    await verifySetup(app);
    expect(app.state.banner).toBe("A run is active.");
    expect(messages(app).at(-1)).toEqual(["error", "Setup verification stopped: A run is active."]);

    const bare = makeApp(workingCore([]));
    await verifySetup(bare.app);
    expect(bare.shell.sentNamed("smoke.start")).toEqual([]);
  });
});
