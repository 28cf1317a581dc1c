// The Setup Center in a real browser against the real core: a machine with
// nothing set up is walked by the next-action card from the first check to a
// verified setup through the real setup actions, all in the window (the
// installation through the fake npm, the server through the fake lms, the
// model downloaded from the fake hub in the Model library, made the
// project's combination in the Model combinations tab and loaded into the
// fake LM Studio, the verification through the scripted agent), and a
// failure at one layer and a server gone midway show their sentence in the
// banner while the view stays usable.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { FakeWorld, fakeLms, git, makeCombination, scriptedAgent, screenshot } from "./fake-world.mjs";
import { repoRoot } from "./relay.mjs";

const fakeNpm = process.env.KORVANE_FAKE_NPM ?? path.join(repoRoot, "build/tests/fakes/bin/npm");
const world = new FakeWorld("setup");
const { scratch } = world;
const projectFolder = path.join(scratch, "site");
const workerGate = path.join(scratch, "worker-gate");
// This machine has npm and LM Studio's lms, and nothing else of Korvane's.
const toolFolder = path.join(scratch, "bin");
mkdirSync(toolFolder);
symlinkSync(fakeNpm, path.join(toolFolder, "npm"));
symlinkSync(fakeLms, path.join(toolFolder, "lms"));
const npmPrefix = path.join(scratch, "npm-global");
const modelsFolder = path.join(world.home, ".lmstudio/models");

const PAGE = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>Hello</title></head>\n<body><h1>Hello World</h1></body>\n</html>\n";
const REVIEW = JSON.stringify({ approved: true, reason: "The page is what the task asks.", findings: [] });
const MARKER = "Reply with exactly KORVANE_DIRECT_OK";
// The library suggests this model for LM Studio; the hub serves it, and LM
// Studio lists the file it leaves in its folder under this key.
const REPOSITORY = "lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF";
const MODEL_FILE = "Qwen2.5-Coder-14B-Instruct-Q4_K_M.gguf";
const MODEL = "qwen2.5-coder-14b-instruct-q4_k_m";
const MiB = 1 << 20;

// The verification's coding worker writes the page once the test lets it.
const agentScript = { tasks: [], default: { write: { "index.html": PAGE }, wait_for: workerGate } };
const chats = (marker) => [
  { match: MARKER, replies: [marker] },
  { match: "read-only code reviewer", replies: [REVIEW] },
  // The automatic quick calibration of the combination made in the window.
  { match: "UNIQUE-", replies: [{ tokens: 64 }] },
];
// LM Studio before anything is downloaded: it lists what its folder holds.
const bareServer = { models: [], models_folder: modelsFolder, chats: chats("KORVANE_DIRECT_OK"), default_reply: "Done." };
// The same LM Studio, its script replaced, with the model loaded as the walk left it.
let loadedAs;
const withModelLoaded = (script = bareServer) => ({ ...script, loaded: loadedAs });

let relay;
let page;

before(async () => {
  mkdirSync(projectFolder);
  git(projectFolder, "init", "-q", "-b", "main");
  writeFileSync(path.join(projectFolder, "README.md"), "# Site\n");
  git(projectFolder, "add", "-A");
  git(projectFolder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "Start");
  relay = await world.start({
    serverScript: bareServer,
    agentScript,
    hub: true,
    env: {
      PATH: `${toolFolder}:${path.join(npmPrefix, "bin")}:/usr/bin:/bin`,
      KORVANE_OPENCODE_EXECUTABLE: "",
      KORVANE_OPENCODE_BIN: "",
      npm_config_prefix: npmPrefix,
      KORVANE_FAKE_PACKAGES: JSON.stringify({ "opencode-ai": { opencode: scriptedAgent } }),
      KORVANE_FAKE_RECORD: path.join(scratch, "record.jsonl"),
      TMPDIR: scratch,
    },
  });
  // LM Studio is installed, its local server is not started.
  await world.admin("/__fake/lms/server", { action: "stop" });
  // The suggested model, served in pieces so that its progress can be followed.
  await world.hub.addRepository(REPOSITORY, [{ path: MODEL_FILE, size: 16 * MiB, seed: 7 }]);
  await world.hub.setBehaviour(REPOSITORY, MODEL_FILE, { chunk_bytes: 256 * 1024, chunk_delay_ms: 25 });
  relay.folder = projectFolder;
  ({ page } = await world.launchBrowser());
});

after(async () => {
  if (!existsSync(workerGate)) writeFileSync(workerGate, "open\n");
  await world.close();
});

const card = () => page.getByRole("region", { name: "Next action" });
const serverControl = () => page.getByRole("group", { name: "Server control (LM Studio)" });
const chain = () => page.getByRole("region", { name: "Verify setup" });
const activity = () => page.getByRole("region", { name: "Live activity" });
const banner = () => page.locator(".banner");
const lastCommand = (name) => [...relay.commands].reverse().find((command) => command.command === name);
const shot = (name) => screenshot(page, name, { fullPage: true });
// On a timeout the card's own words are the first thing to read.
async function cardHeading(text) {
  try {
    await card().getByRole("heading", { name: text }).waitFor({ timeout: 60_000 });
  } catch (error) {
    const checks = await page.getByRole("region", { name: "Checks" }).innerText().catch(() => "");
    throw new Error(`The card never read "${text}": ${await card().innerText().catch(() => "")}\n${checks}`, { cause: error });
  }
}

// The core's answer to a command the page sent, once it came.
async function answerTo(name, after = -1) {
  const sent = await relay.waitFor(
    // The page's own command, not one the test sent in its name.
    () => relay.commands.find((command, index) => index > after && command.command === name && !command.id.startsWith("e2e-")),
    `the page to send ${name}`,
  );
  const answer = await relay.waitFor(() => relay.responseTo(sent), `the answer to ${name}`, 300_000);
  assert.equal(answer.ok, true, JSON.stringify(answer.error));
  return answer.data;
}

// The titles the progress card showed, as they came.
async function watchProgressTitles() {
  await page.evaluate(() => {
    window.__progressTitles = [];
    new MutationObserver(() => {
      for (const title of document.querySelectorAll(".setup-progress-title, .setup-progress-subtitle")) {
        const text = title.textContent;
        if (window.__progressTitles.at(-1) !== text) window.__progressTitles.push(text);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

// The core's answer to a command sent as the page sends it.
async function coreAnswer(command, payload = {}) {
  const id = `e2e-${command}-${relay.commands.length}`;
  await page.evaluate((line) => window.__KORVANE_IPC__.invoke("send_core", { line }), JSON.stringify({ id, command, payload }));
  return relay.waitFor(() => relay.responses.get(id), `the core's answer to ${command}`);
}

test("without a project the Setup Center offers only what can act, and checks no project", async () => {
  await page.goto(relay.url);
  await page.locator(".statusbar").waitFor();
  await page.getByRole("button", { name: "Environment" }).click();
  await cardHeading("Install OpenCode");
  const checks = page.getByRole("region", { name: "Checks" });
  await checks.getByText("Open a project to check it.").waitFor();
  // The machine's checks are the state folder's; none of them stands for a project.
  assert.equal(await checks.locator(".check-row", { hasText: /Git repository|Korvane configuration|OpenCode →/ }).count(), 0);
  await serverControl().getByText("Open a project to start, stop or restart its server.").waitFor();
  assert.equal(await serverControl().getByRole("button", { name: "Start server" }).isDisabled(), true);
  // The page holds back what the core refuses without a project, as the core does.
  for (const command of ["inference.server.status", "inference.server.start", "inference.server.stop", "inference.server.restart", "smoke.start"]) {
    const answer = await coreAnswer(command);
    assert.equal(answer.ok, false, command);
    assert.equal(answer.error.message, "A project root is required.", command);
  }
  // Nothing the page sent on its own was refused so.
  const refusedHere = relay.commands.filter((command) => relay.responseTo(command)?.error?.message === "A project root is required.");
  assert.deepEqual(refusedHere.map((command) => command.id).filter((id) => !id.startsWith("e2e-")), []);
  await shot("setup-center-0-no-project.png");
});

test("the next-action card walks a machine from nothing to verified through real setup actions", async () => {
  await page.goto(relay.url);
  await page.locator(".statusbar").waitFor();
  await page.getByRole("button", { name: "Open project" }).click();
  // The conversation says what is missing and leads to the Setup tab.
  await page.locator(".notice", { hasText: "need attention before a run can start" }).getByRole("button", { name: "Open Environment" }).click();
  await page.getByRole("tab", { name: /Setup/, selected: true }).waitFor();

  // Nothing installed: OpenCode is the first thing missing, the server is stopped.
  await cardHeading("Install OpenCode");
  await page.getByRole("navigation", { name: "Setup stages" }).getByText(/^Stage 1 of \d$/).waitFor();
  await page.getByRole("region", { name: "Checks" }).locator(".check-row", { hasText: "OpenCode" }).getByText("next").waitFor();
  await serverControl().getByText("Server is not running. Start it to run local models.").waitFor();
  await shot("setup-center-1-nothing-installed.png");

  // The server first, from its control.
  await serverControl().getByRole("button", { name: "Start server" }).click();
  const started = await answerTo("inference.server.start");
  assert.equal(started.status.reachable, true);
  await serverControl().getByText(`Listening at ${world.server.url}`).waitFor();
  await serverControl().getByText("Running").waitFor();
  await activity().getByText("LM Studio server started successfully.").waitFor();
  assert.deepEqual(lastCommand("inference.server.start").payload, { root: projectFolder, backend: "lmstudio" });

  // The installation, after its native consent, with live progress.
  await watchProgressTitles();
  const before = relay.commands.length;
  await card().getByRole("button", { name: "Install OpenCode" }).click();
  const outcome = await answerTo("setup.repair_safe", before - 1);
  const consents = relay.invocations.filter((call) => call.command === "plugin:dialog|message");
  assert.deepEqual(consents.map((call) => [call.args.title, call.args.kind]), [["Install OpenCode", "info"]]);
  const [consent] = consents;
  assert.match(consent.args.message, /already available on this machine \(npm\)/);
  assert.deepEqual(lastCommand("setup.repair_safe").payload, { root: projectFolder, approved_components: ["OpenCode"] });
  assert.ok(outcome.messages.includes("OpenCode installer completed."), JSON.stringify(outcome));
  await activity().getByText("OpenCode installer completed.").waitFor();
  // Installed, but no model yet: the pass says what it left and how to clear
  // it, and never that setup completed.
  const left = outcome.still_required.map((check) => check.name);
  assert.deepEqual(left, ["Loaded models", "Selected model"]);
  // The log's lines (the headline above them repeats the newest while the pass ends).
  const logLines = activity().locator(".activity-log");
  await logLines.getByText(`Safe repair pass finished; still required: ${left.join(", ")}. Refreshing environment checks…`).waitFor();
  for (const check of outcome.still_required) await logLines.getByText(`${check.name}: ${check.remedy}`).waitFor();
  const titles = await page.evaluate(() => window.__progressTitles);
  assert.ok(titles.includes("Running: npm install -g opencode-ai"), titles.join(" | "));
  assert.ok(!titles.includes("Setup complete.") && !titles.some((title) => title.endsWith(" ready")), titles.join(" | "));
  // Each progress event is a line of the log: the command's notice comes
  // with each line of its output, and is logged each time.
  const notice = "Running: npm install -g opencode-ai";
  const noticed = relay.events.filter((event) => event.event === "setup.progress" && event.data.message === notice).length;
  assert.ok(noticed > 1, `${noticed} events`);
  assert.equal(await logLines.getByText(notice, { exact: true }).count(), noticed);
  assert.ok(titles.some((title) => /^Step 2 of 4 · OpenCode · Downloading$/.test(title)), titles.join(" | "));

  // No model downloaded: the card sends the user to the library.
  await cardHeading("Download a model");
  await shot("setup-center-2-installed-no-model.png");
  await card().getByRole("button", { name: "Open Model library" }).click();
  await page.getByRole("tab", { name: "Model library", selected: true }).waitFor();

  // The suggested model downloads from the library with live progress; LM
  // Studio lists the file it leaves in its folder, and the card offers to
  // load it.
  const field = page.getByLabel("Model to download");
  assert.equal(await field.inputValue(), `${REPOSITORY}:Q4_K_M`);
  await page.evaluate(() => {
    window.__percents = [];
    new MutationObserver(() => {
      const value = document.querySelector(".transfer [role=progressbar]")?.getAttribute("aria-valuenow");
      if (value !== undefined && value !== null && window.__percents.at(-1) !== Number(value)) window.__percents.push(Number(value));
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  await page.getByRole("button", { name: "Download model" }).click();
  const transfer = page.locator(`.transfer[data-model="${REPOSITORY}:Q4_K_M"]`);
  await transfer.locator(".transfer-detail", { hasText: "Downloaded · Ready on disk" }).waitFor({ timeout: 120_000 });
  const percents = await page.evaluate(() => window.__percents);
  assert.ok(percents.some((percent) => percent > 0 && percent < 100), percents.join(" "));
  await page.locator(`.library-model[data-model="${MODEL}"]`).waitFor();
  await page.getByRole("tab", { name: /Setup/ }).click();
  await cardHeading("Choose a model to load");
  await shot("setup-center-3-model-downloaded.png");

  // The model becomes the Primary of a new combination; saving it pins it
  // for the project and loads it, and the automatic quick calibration
  // measures it.
  await card().getByRole("button", { name: "Choose a model" }).click();
  await page.getByRole("tab", { name: "Model combinations", selected: true }).waitFor();
  await makeCombination(page, relay, MODEL, "Local coder");
  await page.getByRole("region", { name: "Saved combinations" }).getByRole("article", { name: "Use Local coder" }).getByText("In use · Loaded").waitFor();
  assert.deepEqual(
    relay.commands.filter((command) => command.command === "model.load").map((command) => command.payload.model),
    [MODEL],
  );
  loadedAs = (await world.server.state()).instances.map(({ model, context_length }) => ({ model, identifier: model, context_length }));
  assert.equal(loadedAs.length, 1);

  // Nothing is left but the verification: the project's agent file names
  // the model the moment the combination is the project's, and the card is
  // marked ready.
  await page.getByRole("tab", { name: /Setup/ }).click();
  const recheck = relay.commands.length;
  await page.getByRole("region", { name: "Checks" }).getByRole("button", { name: "Re-check" }).click();
  await answerTo("doctor", recheck - 1);
  await cardHeading("Verify setup");
  const agentChecks = relay.commands
    .slice(recheck)
    .filter((command) => command.command === "doctor" && relay.responseTo(command))
    .map((command) => relay.responseTo(command).data.find((check) => check.name === "OpenCode → LM Studio"));
  for (const check of agentChecks) assert.deepEqual([check.level, check.detail], ["PASS", "project-local provider configured"]);
  await card().locator(".next-action-mark svg").waitFor();
  assert.equal(await page.getByRole("navigation", { name: "Setup stages" }).count(), 0);
  await shot("setup-center-4-ready-to-verify.png");

  // Verification, layer by layer as the steps arrive.
  await card().getByRole("button", { name: "Verify setup" }).click();
  await cardHeading("Verifying setup");
  const layer = (name) => chain().locator(".verify-layer").filter({ has: page.locator(".verify-layer-head strong", { hasText: new RegExp(`^${name}$`) }) });
  await layer("OpenCode").locator(".badge", { hasText: "passed" }).waitFor({ timeout: 120_000 });
  await layer("Korvane").locator(".badge", { hasText: "running" }).waitFor({ timeout: 120_000 });
  await card().getByRole("button", { name: "Stop verification" }).waitFor();
  await shot("setup-center-5-verifying.png");
  writeFileSync(workerGate, "open\n");
  const result = await answerTo("smoke.start");
  assert.equal(result.success, true, JSON.stringify(result.steps));
  await cardHeading("Setup is verified");
  for (const name of ["Git", "LM Studio", "Model", "OpenCode", "Korvane"]) {
    await layer(name).locator(".badge", { hasText: "passed" }).waitFor();
  }
  await activity().getByText(/^Setup verified in \d+\.\d seconds\.$/).waitFor();
  assert.equal(await banner().count(), 0);
  await shot("setup-center-6-verified.png");
});

test("verification failing at one layer names it on the card and its sentence in the banner", async () => {
  // The model answers, but not with the marker.
  await world.admin("/__fake/script", withModelLoaded({ ...bareServer, chats: chats("Something else entirely.") }));
  const from = relay.commands.length;
  await card().getByRole("button", { name: "Verify again" }).click();
  const result = await answerTo("smoke.start", from - 1);
  assert.equal(result.success, false);
  const failed = result.steps.find((step) => !step.success);
  assert.equal(failed.layer, "Model");
  const sentence = `Model verification failed: ${failed.detail} Fix: ${failed.remedy}`;
  await banner().getByText(sentence).waitFor();
  await cardHeading("Model needs attention");
  await card().getByText(`${failed.detail} Fix: ${failed.remedy}`).waitFor();
  await chain().locator(".verify-layer.is-failed").filter({ has: page.locator(".verify-layer-head strong", { hasText: /^Model$/ }) }).waitFor();
  await shot("setup-center-7-model-layer-failed.png");

  // The view stays usable: the model answers again and the verification passes.
  await world.admin("/__fake/script", withModelLoaded());
  await card().getByRole("button", { name: "Verify setup" }).click();
  await cardHeading("Setup is verified");
  assert.equal(await banner().count(), 0);
});

test("a server gone midway shows in the checks, its failed start in the banner, and a start brings it back", async () => {
  const port = Number(new URL(world.server.url).port);
  await world.server.stop();
  // The health poll rewrites the checks and the panel without a re-check.
  await serverControl().getByText("Stopped").waitFor({ timeout: 30_000 });
  await page.getByRole("region", { name: "Checks" }).locator(".check-row", { hasText: "LM Studio server" }).waitFor();
  await cardHeading("Repair the required items");

  const before = relay.commands.length;
  await serverControl().getByRole("button", { name: "Start server" }).click();
  const refused = await answerTo("inference.server.start", before - 1);
  assert.equal(refused.status.reachable, false);
  const error = refused.status.error || "the endpoint never answered";
  await banner().getByText(error, { exact: false }).waitFor();
  await activity().getByText(`Could not start server: ${error}`).waitFor();
  await shot("setup-center-8-server-gone.png");

  // LM Studio comes back on its port with its server stopped; Start brings it up.
  world.writeServerScript(withModelLoaded());
  await world.startServer(port);
  await world.admin("/__fake/lms/server", { action: "stop" });
  const again = relay.commands.length;
  await serverControl().getByRole("button", { name: "Start server" }).click();
  const restarted = await answerTo("inference.server.start", again - 1);
  assert.equal(restarted.status.reachable, true);
  await serverControl().getByText("Running").waitFor();
  await activity().getByText("LM Studio server started successfully.").waitFor();
  assert.equal(await banner().count(), 0);
  // The last verification still stands for the machine that came back.
  await cardHeading("Setup is verified");
  await shot("setup-center-9-server-back.png");
});

test("the backend choice is the machine's, says so, and offers no installer the core lacks here", async () => {
  const backends = page.getByRole("radiogroup", { name: "Inference backend" });
  const from = relay.commands.length;
  await backends.getByRole("radio", { name: "Ollama" }).click();
  await answerTo("inference.configure", from - 1);
  assert.deepEqual(lastCommand("inference.configure").payload, { root: projectFolder, backend: "ollama" });
  await activity().getByText("Ollama selected. No software was downloaded. Setup now shows anything this machine still needs.").waitFor();
  await backends.getByRole("radio", { name: "Ollama", checked: true }).waitFor();
  await page.getByRole("group", { name: "Server control (Ollama)" }).waitFor();
  // Nothing listens for Ollama here: the checks say so, whatever LM Studio answered before.
  await page.getByRole("region", { name: "Checks" }).locator(".check-row", { hasText: "Ollama server" }).getByText("Required").waitFor();
  await page.locator(".statusbar").getByText("Ollama · Not running").waitFor();
  const note = page.locator(".backend-note", { hasText: "No surprise downloads" });
  await note.getByText("Choosing Ollama changes this machine's inference backend for every project. It never installs software.").waitFor();
  // The core has no Ollama installer on Linux, so none is offered.
  assert.equal(await page.getByRole("button", { name: /Install Ollama/ }).count(), 0);
  await shot("setup-center-10-ollama-chosen.png");

  const back = relay.commands.length;
  await backends.getByRole("radio", { name: "LM Studio" }).click();
  await answerTo("inference.configure", back - 1);
  await activity().getByText("LM Studio selected. No software was downloaded. Setup now shows anything this machine still needs.").waitFor();
  await serverControl().getByText("Running").waitFor();
  assert.equal(await banner().count(), 0);
});
