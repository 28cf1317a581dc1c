// The approval dialog in a real browser against the real core: a run of two
// tasks with the project's scripted agent against the fake LM Studio, whose
// first task is refused three commands by the command-safety policy. Each
// question comes to the dialog from the core's own event and is answered from
// it: once, always (remembered in korvane.toml) and, by closing the dialog,
// deny; an answer the core does not take keeps its question shown. A second
// run ends with its question unanswered, and the dialog closes with it.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { FakeWorld, artifacts, makeProject, moduleTask, runWithFixedAgents } from "./fake-world.mjs";
import { loadPageModule } from "./page-module.mjs";

const world = new FakeWorld("dialogs");
const projectFolder = path.join(world.scratch, "modules");
const gate = path.join(world.scratch, "beta-gate");

const GOAL = "Create the alpha and beta modules";
// A run that ends while its question is still open.
const ENDING_GOAL = "Create the gamma and delta modules";
const deltaGate = path.join(world.scratch, "delta-gate");
const COMBINATION_ID = "b2c3d4e5f6a1";

// A bash call the agent reports refused by its permission rules.
const refused = (command) =>
  JSON.stringify({
    type: "tool_use",
    sessionID: "ses_scripted",
    part: {
      type: "tool",
      tool: "bash",
      state: { status: "error", input: { command }, error: "The user has specified a rule which prevents you from using this specific tool call" },
    },
  });

// alpha is refused three commands and ends; beta keeps the run alive until
// the test opens its gate, so that every question is answered while its run
// still waits.
const agentScript = {
  tasks: [
    // Before the planner's entry below, which every planning prompt matches.
    { match: "Task: Create gamma", attempts: [{ write: { "src/gamma.txt": "gamma done" }, stdout: [refused("make release")] }] },
    { match: "Task: Create delta", attempts: [{ write: { "src/delta.txt": "delta done" }, wait_for: deltaGate }] },
    {
      match: ENDING_GOAL,
      attempts: [{ stdout: [JSON.stringify({ goal: ENDING_GOAL, tasks: [moduleTask("gamma"), moduleTask("delta")] })] }],
    },
    { match: "You are planning work for Korvane", attempts: [{ stdout: [JSON.stringify({ goal: GOAL, tasks: [moduleTask("alpha"), moduleTask("beta")] })] }] },
    {
      match: "Task: Create alpha",
      attempts: [{ write: { "src/alpha.txt": "alpha done" }, stdout: [refused("make deploy"), refused("make publish"), refused("make lint-everything")] }],
    },
    { match: "Task: Create beta", attempts: [{ write: { "src/beta.txt": "beta done" }, wait_for: gate }] },
  ],
  default: {},
};

let relay;
let page;
const standIn = {};

before(async () => {
  makeProject(projectFolder);
  relay = await world.start({ agentScript, combinationId: COMBINATION_ID, standIn });
  relay.folder = projectFolder;
  ({ page } = await world.launchBrowser());
});

after(() => world.close());

const lastCommand = (name) =>
  [...relay.commands].reverse().find((command) => command.command === name && !command.id.startsWith("e2e-"));
const { REFUSED_WHILE_A_RUN_IS_LIVE } = await loadPageModule("state/environment/controls.ts");
// Payloads the core would otherwise take, so that its answer is its refusal.
const LIVE_RUN_PAYLOADS = {
  "inference.configure": { backend: "lmstudio" },
  "model.download": { model: "lmstudio-community/Other-GGUF:Q4_K_M" },
  "model.delete": { model: "coder" },
  "model.unload": { instance_id: "coder" },
  "fleet.configure": { fleet: { enabled: false, models: [] } },
  "fleet.combination.select": { combination_id: COMBINATION_ID },
  "fleet.combination.unload": { combination_id: COMBINATION_ID },
};

// The core's answer to a command sent as the page sends it.
async function coreAnswer(command, payload) {
  const id = `e2e-${command}`;
  await page.evaluate((line) => window.__KORVANE_IPC__.invoke("send_core", { line }), JSON.stringify({ id, command, payload }));
  return relay.waitFor(() => relay.responses.get(id), `the core's answer to ${command}`);
}
const dialog = () => page.getByRole("dialog", { name: "Allow this command?" });
const resolves = () => relay.commands.filter((command) => command.command === "command.approval.resolve");

// The core's response to the latest answer sent.
function answered() {
  const sent = resolves().at(-1);
  return relay.waitFor(() => relay.responseTo(sent), "the answer");
}

test("questions of a real run are answered once, always and deny from the dialog", async () => {
  await page.goto(relay.url);
  await page.locator(".statusbar").waitFor();
  await page.getByRole("button", { name: "Open project" }).click();
  await page.locator(".project-name", { hasText: "modules" }).waitFor();
  await page.waitForFunction((id) => document.querySelector(".combination-select")?.value === id, COMBINATION_ID);
  // Both tasks at once: beta holds the run open while alpha asks.
  await runWithFixedAgents(page, 2);
  await page.getByLabel("Development goal").fill(GOAL);
  await page.getByRole("button", { name: "Generate plan" }).click();
  await page.getByRole("region", { name: "Plan" }).getByRole("heading", { name: "Plan · 2 tasks" }).waitFor({ timeout: 120_000 });
  await page.getByRole("region", { name: "Plan" }).getByRole("button", { name: "Start run" }).click();

  // The three questions queue in the order asked; the dialog shows the first.
  await dialog().getByText("A coding worker was blocked. 2 more commands are waiting.").waitFor({ timeout: 120_000 });
  await dialog().locator("code", { hasText: "make deploy" }).waitFor();
  await page.screenshot({ path: path.join(artifacts, "approval-dialog.png") });
  const runId = lastCommand("run.create") && relay.responseTo(lastCommand("run.create")).data.run_id;

  // "Always allow": remembered in the project's korvane.toml.
  await dialog().getByRole("button", { name: "Always allow" }).click();
  await dialog().getByText("A coding worker was blocked. 1 more command is waiting.").waitFor();
  const always = resolves().at(-1);
  assert.deepEqual([always.payload.root, always.payload.run_id, always.payload.decision], [projectFolder, runId, "always"]);
  const alwaysAnswer = await answered();
  assert.equal(alwaysAnswer.ok, true, JSON.stringify(alwaysAnswer.error));
  assert.equal(alwaysAnswer.data.request.command, "make deploy");
  assert.equal(alwaysAnswer.data.remembered, true);
  assert.match(readFileSync(path.join(projectFolder, "korvane.toml"), "utf8"), /make deploy/);

  // "Allow for this run": approved, not remembered.
  await dialog().locator("code", { hasText: "make publish" }).waitFor();
  await dialog().getByRole("button", { name: "Allow for this run" }).click();
  await dialog().getByText("A coding worker was blocked by Korvane's command safety policy.").waitFor();
  const onceAnswer = await answered();
  assert.equal(onceAnswer.ok, true, JSON.stringify(onceAnswer.error));
  assert.deepEqual([onceAnswer.data.request.command, onceAnswer.data.decision, onceAnswer.data.approved, onceAnswer.data.remembered], ["make publish", "once", true, false]);

  // An answer the core does not take: the question stays, and says so.
  await dialog().locator("code", { hasText: "make lint-everything" }).waitFor();
  standIn["command.approval.resolve"] = () => {
    throw new Error("The approval could not be recorded.");
  };
  await dialog().getByRole("button", { name: "Deny" }).click();
  await dialog().getByText("Your answer was not taken: The approval could not be recorded.").waitFor();
  await dialog().locator("code", { hasText: "make lint-everything" }).waitFor();
  await page.getByRole("alert").getByText("The approval could not be recorded.").waitFor();
  await page.screenshot({ path: path.join(artifacts, "approval-dialog-failed-answer.png") });
  delete standIn["command.approval.resolve"];

  // Closing the dialog denies.
  await dialog().getByRole("button", { name: "Close" }).click();
  await dialog().waitFor({ state: "detached" });
  const denyAnswer = await answered();
  assert.equal(denyAnswer.ok, true, JSON.stringify(denyAnswer.error));
  assert.deepEqual([denyAnswer.data.request.command, denyAnswer.data.decision, denyAnswer.data.approved], ["make lint-everything", "deny", false]);

  // While the run is live the core keeps the environment as the run found
  // it: every command the page holds back then is refused by the core too.
  assert.ok(REFUSED_WHILE_A_RUN_IS_LIVE.includes("setup.repair_safe"), JSON.stringify(REFUSED_WHILE_A_RUN_IS_LIVE));
  for (const command of REFUSED_WHILE_A_RUN_IS_LIVE) {
    const answer = await coreAnswer(command, LIVE_RUN_PAYLOADS[command] ?? {});
    assert.equal(answer.ok, false, `${command} was taken under a live run`);
    assert.match(answer.error.message, /^A run is active\./, command);
  }

  // The run goes on to its end; only the "always" answer is in the file.
  writeFileSync(gate, "open\n");
  const finished = await relay.waitFor(() => relay.responseTo(lastCommand("run.start") ?? {}), "the run's end", 120_000);
  assert.equal(finished.ok, true, JSON.stringify(finished.error));
  assert.deepEqual(Object.values(finished.data.tasks).map((task) => task.status), ["merged", "merged"]);
  const toml = readFileSync(path.join(projectFolder, "korvane.toml"), "utf8");
  assert.match(toml, /make deploy/);
  assert.doesNotMatch(toml, /make publish|make lint-everything/);
  assert.deepEqual(relay.unsupported(), []);
});

test("a question still open when its run ends closes with the run, unanswered", async () => {
  await page.getByRole("button", { name: "New work" }).click();
  await runWithFixedAgents(page, 2);
  await page.getByLabel("Development goal").fill(ENDING_GOAL);
  await page.getByRole("button", { name: "Generate plan" }).click();
  await page.getByRole("region", { name: "Plan" }).getByRole("heading", { name: "Plan · 2 tasks" }).waitFor({ timeout: 120_000 });
  await page.getByRole("region", { name: "Plan" }).getByRole("button", { name: "Start run" }).click();
  await dialog().locator("code", { hasText: "make release" }).waitFor({ timeout: 120_000 });
  const answersBefore = resolves().length;

  // delta lets the run end with the question unanswered: the core ends it
  // with the run, and the dialog goes with it.
  writeFileSync(deltaGate, "open\n");
  const finished = await relay.waitFor(() => relay.responseTo(lastCommand("run.start") ?? {}), "the run's end", 120_000);
  assert.equal(finished.ok, true, JSON.stringify(finished.error));
  await dialog().waitFor({ state: "detached" });
  assert.equal(resolves().length, answersBefore);
  await page.screenshot({ path: path.join(artifacts, "approval-dialog-after-run-end.png") });
  assert.doesNotMatch(readFileSync(path.join(projectFolder, "korvane.toml"), "utf8"), /make release/);
});
