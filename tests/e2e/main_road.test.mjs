// The main road in a real browser against the real core: nothing scripted
// stands in for the planning and run commands. korvane-core plans with the
// real opencode against the fake LM Studio (which answers the planner with a
// plan, each worker with its file writes and the reviewer with an approval),
// runs the edited plan in git worktrees of a temporary repository, validates
// every task with the project's check script, merges the waves and squashes
// the run onto the user's branch. The page is driven as a person would:
// open the project, make its model combination in the window, write a goal,
// edit the plan, start, pause and resume admissions, inspect a task's real
// outputs, and abort a second run.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { FakeWorld, artifacts, explainedStep, git as gitIn, makeCombination, makeProject, runWithFixedAgents } from "./fake-world.mjs";

// Real agent runs take seconds each, more on a loaded machine.
const AGENT_WAIT_MS = 240_000;

const world = new FakeWorld("main-road");
const projectFolder = path.join(world.scratch, "modules");

const GOAL = "Create the alpha, beta and gamma modules so the checks pass";
const HELD_GOAL = "Create the slow module";

function spec(id, dependsOn = []) {
  return {
    id,
    title: `Create ${id}`,
    description: `Write src/${id}.txt.`,
    depends_on: dependsOn,
    acceptance_criteria: [`src/${id}.txt reads "${id} done"`],
    files_hint: [`src/${id}.txt`],
    risk: "low",
    complexity: "low",
    preferred_tier: "auto",
  };
}

// Each worker writes its module file and says so. The first wave holds its
// first answer a few seconds, which leaves a person (and this test) the time
// to pause admissions while it runs.
const writes = (id, holdSeconds = 0) => ({
  match: `Task: Create ${id}\n`,
  steps: [
    { ...(holdSeconds ? { stall_seconds: holdSeconds } : {}), tool: "write", args: { filePath: `src/${id}.txt`, content: `${id} done` } },
    `${id} written`,
  ],
});

// Worker prompts also carry the overall goal, so the task rules come first.
const script = {
  models: [{ key: "coder" }],
  loaded: [{ model: "coder", identifier: "coder", parallel: 4 }],
  capacity: { tokens_per_second: 4000, stream_tokens_per_second: 2000, parallel: 4, ttft_seconds: 0.01 },
  agents: [
    writes("alpha", 4),
    writes("beta", 4),
    writes("delta"),
    // The held run's only worker never gets its first answer; it is aborted.
    { match: "Task: Create slow\n", steps: [{ stall_seconds: 600, text: "too late" }] },
    { match: `Overall goal: ${GOAL}`, steps: [{ plan: { goal: GOAL, tasks: [spec("alpha"), spec("beta", ["alpha"]), spec("gamma", ["beta"])] } }] },
    { match: `Overall goal: ${HELD_GOAL}`, steps: [{ plan: { goal: HELD_GOAL, tasks: [spec("slow")] } }] },
  ],
  chats: [
    {
      match: "read-only code reviewer",
      replies: [JSON.stringify({ approved: true, reason: "The module file says what the task asks.", findings: [] })],
    },
    // The calibration that measures the combination made in the window.
    { match: "UNIQUE-", replies: [{ tokens: 64 }] },
  ],
  default_reply: "Done.",
};

const git = (...args) => gitIn(projectFolder, ...args);

// Every module file the project's check finds must say it is done.
const CHECK =
  'for f in src/*.txt; do [ -e "$f" ] || continue; n=$(basename "$f" .txt);' +
  ' [ "$(cat "$f")" = "$n done" ] || { echo "$f is wrong"; exit 1; }; echo "$f checked"; done; echo checked\n';

let relay;
let page;

before(async () => {
  makeProject(projectFolder, ["sh", "check.sh"], { "check.sh": CHECK });
  relay = await world.start({ serverScript: script, realAgent: true });
  relay.folder = projectFolder;
  ({ page } = await world.launchBrowser());
});

// KORVANE_E2E_KEEP=1 keeps the project, the run folders and the logs to read.
after(() => world.close());

// On a failure the core's own account is the first thing to read.
const step = (what, action) => explainedStep(what, action, { relay, page, screenshot: "e2e-main-road-failure.png" });

const lastCommand = (name) => [...relay.commands].reverse().find((command) => command.command === name);
const board = () => page.getByRole("region", { name: "Run board" });
const rail = () => page.getByRole("complementary", { name: "Run detail" });
const plan = () => page.getByRole("region", { name: "Plan" });
const task = (id) => board().locator(`[data-task-id="${id}"]`);
const agentWait = { timeout: AGENT_WAIT_MS };

async function planGoal(goal) {
  await page.getByLabel("Development goal").fill(goal);
  await page.getByRole("button", { name: "Generate plan" }).click();
  await plan().waitFor(agentWait);
}

test("a goal becomes an edited plan, a run through its waves and one commit on main", async () => {
  await step("opening the project", async () => {
    await page.goto(relay.url);
    await page.locator(".statusbar").waitFor();
    await page.getByRole("button", { name: "Open project" }).click();
    await page.locator(".project-name", { hasText: "modules" }).waitFor();
    await page.getByText("What should Korvane build?").waitFor();
  });

  // No combination exists yet: the composer's select leads to the editor,
  // where the one model becomes the Primary of a new combination, saved and
  // measured; the project then works with it, and the core keeps the choice.
  const select = page.getByLabel("Model combination");
  await step("making the combination in the window", async () => {
    await select.selectOption("__configure-models__");
    await page.getByRole("tab", { name: "Model combinations", selected: true }).waitFor();
    // The loaded model needs no load; the automatic quick calibration measures it.
    await makeCombination(page, relay, "coder", "Local coder");
  });
  const combinationId = JSON.parse(readFileSync(world.registryFile, "utf8")).active_id;
  assert.match(combinationId, /^[0-9a-f]+$/);
  await page.locator(".project-open", { hasText: "modules" }).click();
  await step("choosing the combination", async () => {
    await select.locator(`option[value="${combinationId}"]`).waitFor({ state: "attached" });
    await page.waitForFunction((id) => document.querySelector(".combination-select")?.value === id, combinationId);
    await relay.waitFor(() => relay.responseTo(lastCommand("project.combination.set") ?? {}), "the combination's pin");
  });
  assert.equal(relay.responseTo(lastCommand("project.combination.set")).ok, true);
  assert.equal(lastCommand("project.combination.set").payload.combination_id, combinationId);
  assert.equal(await select.locator("option:checked").innerText(), "✓ Local coder (Loaded · Measured)");

  // Two workers at a time, so the first wave runs side by side.
  await runWithFixedAgents(page, 2);
  await page.getByLabel("Development goal").fill(GOAL);
  await page.screenshot({ path: path.join(artifacts, "e2e-main-road-composer.png") });

  await step("planning", async () => {
    await page.getByRole("button", { name: "Generate plan" }).click();
    await page.getByRole("region", { name: "Planning" }).waitFor();
    await plan().getByRole("heading", { name: "Plan · 3 tasks" }).waitFor(agentWait);
  });
  const generate = lastCommand("plan.generate");
  assert.equal(generate.payload.goal, GOAL);
  assert.equal(generate.payload.root, projectFolder);
  assert.equal("previous" in generate.payload, false);

  // Add a task, delete the last one, let beta start at once and make the new
  // task wait for both the others.
  await step("editing the plan", async () => {
    await plan().getByRole("button", { name: "Add task" }).click();
    const added = plan().locator('[data-task-id="task-4"]');
    await added.getByLabel("Task title").fill("Create delta");
    await plan().getByRole("button", { name: "Delete Create gamma" }).click();
    const beta = plan().locator('[data-task-id="beta"]');
    await beta.locator("summary").click();
    await beta.getByLabel("Create alpha").uncheck();
    await beta.getByText("No dependencies").waitFor();
    await added.locator("summary").click();
    await added.getByLabel("Create alpha").check();
    await added.getByLabel("Create beta").check();
    await added.getByText("Runs after Create alpha, Create beta").waitFor();
    await plan().getByRole("heading", { name: "Plan · 3 tasks" }).waitFor();
  });
  await page.screenshot({ path: path.join(artifacts, "e2e-main-road-plan-editor.png") });

  await plan().getByRole("button", { name: "Start run" }).click();
  const created = await step("creating the run", () => relay.waitFor(() => relay.responseTo(lastCommand("run.create") ?? {}), "run.create"));
  assert.equal(created.ok, true, JSON.stringify(created.error));
  const request = lastCommand("run.create");
  assert.deepEqual(
    request.payload.plan.tasks.map((entry) => [entry.id, entry.title, entry.depends_on]),
    [
      ["alpha", "Create alpha", []],
      ["beta", "Create beta", []],
      ["task-4", "Create delta", ["alpha", "beta"]],
    ],
  );
  assert.deepEqual([request.payload.mode, request.payload.max_agents, request.payload.concurrency], ["fixed", 2, 2]);
  const runId = created.data.run_id;
  const start = await relay.waitFor(() => lastCommand("run.start"), "run.start");
  assert.deepEqual(start.payload, { root: projectFolder, run_id: runId });

  // Two waves: alpha and beta side by side, then delta.
  await board().getByText("2 tasks eligible for parallel work").waitFor();
  await board().getByText("waits for wave 1").waitFor();

  // Pausing while the first wave works holds delta back: the core admits
  // nothing more, even once both of its dependencies merged.
  await step("pausing the first wave", async () => {
    await board().getByText("0/3 merged · 2 active").waitFor(agentWait);
    await board().getByRole("button", { name: "Pause" }).click();
    await board().getByRole("button", { name: "Resume" }).waitFor();
  });
  assert.equal(relay.responseTo(lastCommand("run.pause_admissions")).data.changed, true);
  await rail().getByText("Admissions paused").waitFor();
  await page.screenshot({ path: path.join(artifacts, "e2e-main-road-running.png") });

  await step("waiting for the first wave while paused", () => board().getByText("2/3 merged · 1 ready").waitFor(agentWait));
  assert.match(await task("task-4").innerText(), /ready/);
  await board().getByRole("button", { name: "Resume" }).click();
  await board().getByRole("button", { name: "Pause" }).waitFor();
  assert.equal(relay.responseTo(lastCommand("run.resume_admissions")).data.changed, true);

  await step("finishing the run", async () => {
    await board().getByRole("heading", { name: "All work merged" }).waitFor(agentWait);
    await board().getByText("3/3 merged").waitFor();
    // The project's completion action squashes the run onto main.
    await board().getByText(/^Applied to main · [0-9a-f]{8}$/).waitFor(agentWait);
  });
  await rail().getByText("Finished").waitFor();
  await page.screenshot({ path: path.join(artifacts, "e2e-main-road-finished.png") });

  const head = git("rev-parse", "main");
  await board().getByText(`Applied to main · ${head.slice(0, 8)}`).waitFor();
  assert.equal(git("log", "-1", "--format=%s", "main"), `korvane: ${GOAL}`);
  assert.match(git("log", "-1", "--format=%b", "main"), new RegExp(`Run: ${runId}\\nTasks: 3 completed`));
  assert.equal(git("show", "main:src/delta.txt"), "delta done");
});

test("the inspector shows a task's real worker output, validation log and review", async () => {
  await task("alpha").click();
  const inspector = page.getByRole("region", { name: "Worker inspector" });
  await inspector.getByRole("heading", { name: "Create alpha" }).waitFor();
  await inspector.getByText("Approved").waitFor();
  await inspector.getByText("The module file says what the task asks.").waitFor();

  await inspector.getByRole("tab", { name: "Output" }).click();
  // The agent's own event stream, as the worker collected it.
  await inspector.locator("pre", { hasText: "alpha written" }).waitFor();
  assert.match(await inspector.locator("pre").innerText(), /src\/alpha\.txt/);
  const asked = lastCommand("task.artifacts");
  assert.deepEqual(asked.payload, { root: projectFolder, run_id: asked.payload.run_id, task_id: "alpha" });

  await inspector.getByRole("tab", { name: "Validation" }).click();
  await inspector.getByRole("heading", { name: "Validation passed" }).waitFor();
  await inspector.getByText("Ran sh check.sh.").waitFor();
  await inspector.locator("pre", { hasText: "src/alpha.txt checked" }).waitFor();

  await inspector.getByRole("tab", { name: "Changes" }).click();
  await inspector.getByText("Removed after merge").waitFor();
  await inspector.getByText("1 file changed").waitFor();
  await inspector.getByText(/^Detailed file changes remain in the Git history of .*alpha.*\.$/).waitFor();
  await inspector.getByRole("tab", { name: "Events" }).click();
  await inspector.getByText(/^Attempt 1 · /).waitFor();
  await page.screenshot({ path: path.join(artifacts, "e2e-main-road-inspector.png") });
});

test("aborting a second run fails its waiting work and leaves it to retry", async () => {
  await page.getByRole("button", { name: "New work" }).click();
  await step("planning the held goal", async () => {
    await planGoal(HELD_GOAL);
    await plan().getByRole("heading", { name: "Plan · 1 task" }).waitFor(agentWait);
  });
  await plan().getByRole("button", { name: "Start run" }).click();
  await step("starting the held run", () => board().getByText("1 running now").waitFor(agentWait));

  const notices = () => relay.invocations.filter((call) => call.command === "plugin:notification|notify");
  const noticesBefore = notices().length;
  await board().getByRole("button", { name: "Abort" }).click();
  await step("aborting", () => board().getByRole("heading", { name: "Run aborted" }).waitFor(agentWait));
  const abort = lastCommand("run.abort");
  assert.deepEqual(Object.keys(abort.payload).sort(), ["root", "run_id"]);
  assert.deepEqual(relay.responseTo(abort).data, { changed: true, unloaded: [], models_kept_loaded: true });
  const confirm = [...relay.invocations].reverse().find((call) => call.command === "plugin:dialog|message");
  assert.equal(confirm.args.title, "Stop run");
  assert.equal(confirm.args.message, "Stop this run? Running workers stop generating. Your models stay loaded and ready.");
  // The page's own notice of the stop, beside any notice of the run's end.
  await relay.waitFor(
    () =>
      notices()
        .slice(noticesBefore)
        .find((call) => call.args.options?.title === "Korvane" && call.args.options?.body === "Run stopped. Models stay loaded."),
    "the stop notice",
  );
  await board().getByRole("button", { name: "Retry 1 unfinished task" }).waitFor();
  await board().getByText("0/1 merged").waitFor();
  await page.screenshot({ path: path.join(artifacts, "e2e-main-road-aborted.png") });

  await task("slow").click();
  const inspector = page.getByRole("region", { name: "Worker inspector" });
  await inspector.getByText("run aborted by user").first().waitFor();
  // The first run is past work of this project now.
  await page.getByText("Past work").waitFor();
});

test("sent the core no command it does not have", () => {
  assert.deepEqual(relay.unsupported(), []);
});
