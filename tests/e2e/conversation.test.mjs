// The conversation view and the run board in a real browser: the page against
// the real core for projects, with a scripted stand-in for the planning and
// run commands (standin-core.mjs). Writes a goal, edits the plan it gets,
// runs it through its waves, inspects a task, pauses and resumes admissions,
// refuses a second run in the same folder and aborts one.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, repoRoot, startRelay } from "./relay.mjs";
import { AGENT_OUTPUT, createStandIn } from "./standin-core.mjs";

const artifacts = process.env.KORVANE_ARTIFACTS ?? path.join(repoRoot, "artifacts");
const scratch = mkdtempSync(path.join(tmpdir(), "korvane-e2e-conversation-"));
const projectFolder = path.join(scratch, "clinic-app");
mkdirSync(projectFolder);
mkdirSync(path.join(scratch, "home"));
mkdirSync(artifacts, { recursive: true });
const git = (...args) => execFileSync("git", args, { cwd: projectFolder, stdio: "ignore" });
git("init", "-q", "-b", "main");
writeFileSync(path.join(projectFolder, "README.md"), "# Clinic app\n");
git("add", ".");
git("-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "Start");

const HELD_GOAL = "Send reminders by text message";
const FIRST_GOAL = "Add appointment reminders and cover the new flow with tests";
const standIn = createStandIn({ holds: (goal) => goal === HELD_GOAL, holdsUntilResumed: (goal) => goal === FIRST_GOAL });
let relay;
let context;
let page;

before(async () => {
  relay = await startRelay({
    distDir: process.env.KORVANE_UI_DIST,
    coreBinary: process.env.KORVANE_CORE_BINARY,
    env: { HOME: path.join(scratch, "home"), KORVANE_STATE_DIR: path.join(scratch, "state") },
    standIn: standIn.table,
  });
  relay.folder = projectFolder;
  ({ context, page } = await launchBrowser(path.join(scratch, "browser")));
});

after(async () => {
  await context?.close();
  await relay?.close();
  rmSync(scratch, { recursive: true, force: true });
});

const lastCommand = (name) => [...relay.commands].reverse().find((command) => command.command === name);
const board = () => page.getByRole("region", { name: "Run board" });

async function openProject() {
  await page.goto(relay.url);
  await page.locator(".statusbar").waitFor();
  await page.getByRole("button", { name: "Open project" }).click();
  await page.locator(".project-name", { hasText: "clinic-app" }).waitFor();
  await page.getByLabel("Development goal").waitFor();
}

async function planGoal(goal) {
  const field = page.getByLabel("Development goal");
  await field.fill(goal);
  await page.getByRole("button", { name: "Generate plan" }).click();
  await page.getByRole("region", { name: "Plan" }).waitFor();
}

test("plans a goal, edits the plan and runs it through its waves", async () => {
  await openProject();
  await page.getByText("What should Korvane build?").waitFor();
  await page.getByLabel("Development goal").fill(FIRST_GOAL);
  await page.screenshot({ path: path.join(artifacts, "e2e-composer.png") });

  await page.getByRole("button", { name: "Generate plan" }).click();
  const planning = page.getByRole("region", { name: "Planning" });
  await planning.locator(".planning-trail .is-current", { hasText: "Drafting the task graph" }).waitFor();
  await planning.getByText("3 steps").waitFor();
  const generate = lastCommand("plan.generate");
  assert.equal(generate.payload.goal, FIRST_GOAL);
  assert.equal(generate.payload.root, projectFolder);
  assert.equal("previous" in generate.payload, false);

  const plan = page.getByRole("region", { name: "Plan" });
  await plan.getByRole("heading", { name: "Plan · 4 tasks" }).waitFor();

  // Add a task, delete one that others wait for, and make the new one wait for the schema.
  await plan.getByRole("button", { name: "Add task" }).click();
  const added = plan.locator('[data-task-id="task-5"]');
  await added.getByLabel("Task title").fill("Document the reminder settings");
  await plan.getByRole("button", { name: "Delete Write the message templates" }).click();
  await added.locator("summary").click();
  await added.getByLabel("Add the reminder schema").check();
  await added.getByText("Runs after Add the reminder schema").waitFor();
  const criteria = added.locator(".plan-field", { hasText: "Acceptance criteria" }).locator("input");
  await criteria.fill("Settings page lists reminders; ; README mentions them;");
  await page.screenshot({ path: path.join(artifacts, "e2e-plan-editor.png") });

  await plan.getByRole("button", { name: "Start run" }).click();
  await board().waitFor();
  const created = lastCommand("run.create");
  assert.deepEqual(
    created.payload.plan.tasks.map((task) => [task.id, task.depends_on]),
    [
      ["schema", []],
      ["scheduler", ["schema"]],
      ["api", ["scheduler"]],
      ["task-5", ["schema"]],
    ],
  );
  assert.deepEqual(created.payload.plan.tasks[3].acceptance_criteria, ["Settings page lists reminders", "README mentions them"]);
  assert.equal(created.payload.mode, "adaptive");
  assert.equal(created.payload.max_agents, 8);
  const runId = (await relay.waitFor(() => relay.responseTo(created), "the run's creation")).data.run_id;
  const start = await relay.waitFor(() => lastCommand("run.start"), "run.start");
  assert.deepEqual(start.payload, { root: projectFolder, run_id: runId });

  // Three waves: the schema; the scheduler and the docs after it; the API last.
  await board().getByText("waits for wave 2").waitFor();
  await board().getByText("1 task eligible for parallel work").first().waitFor();

  await board().getByText(/\d+ active/).waitFor();
  await page.screenshot({ path: path.join(artifacts, "e2e-run-board-running.png") });

  // Pausing holds the next admissions; the board says so and the core was asked.
  await board().getByRole("button", { name: "Pause" }).click();
  await board().getByRole("button", { name: "Resume" }).waitFor();
  assert.ok(lastCommand("run.pause_admissions"));
  await page.getByRole("complementary", { name: "Run detail" }).getByText("Admissions paused").waitFor();
  await board().getByRole("button", { name: "Resume" }).click();
  await board().getByRole("button", { name: "Pause" }).waitFor();
  assert.ok(lastCommand("run.resume_admissions"));

  await board().getByRole("heading", { name: "All work merged" }).waitFor();
  await board().getByText("4/4 merged").waitFor();
  await board().getByRole("button", { name: "Apply to Workspace" }).waitFor();
  await page.getByRole("complementary", { name: "Run detail" }).getByText("Finished").waitFor();
  await page.getByText("Headroom measured under the time-to-first-token limit").waitFor();
});

test("the inspector shows a task's real outputs as text", async () => {
  await board().locator('[data-task-id="schema"]').click();
  const inspector = page.getByRole("region", { name: "Worker inspector" });
  await inspector.getByText("Least loaded worker instance").waitFor();
  await inspector.getByText("Approved").waitFor();

  await inspector.getByRole("tab", { name: "Output" }).click();
  await inspector.getByText(AGENT_OUTPUT, { exact: false }).waitFor();
  const shown = await inspector.locator("pre").innerText();
  assert.ok(shown.startsWith(AGENT_OUTPUT), shown);
  assert.equal(await page.evaluate(() => window.__agentRan), undefined);
  assert.equal(await inspector.locator("b").count(), 0);
  await page.screenshot({ path: path.join(artifacts, "e2e-run-board-finished.png") });

  await inspector.getByRole("tab", { name: "Validation" }).click();
  await inspector.getByText("Validation passed").waitFor();
  await inspector.getByText("Ran npm test.").waitFor();
  await inspector.getByText("4 passed", { exact: false }).first().waitFor();
  const artifactsAsked = relay.commands.filter((command) => command.command === "task.artifacts");
  assert.deepEqual(artifactsAsked.at(-1).payload.task_id, "schema");

  await inspector.getByRole("tab", { name: "Changes" }).click();
  await inspector.getByText("Removed after merge").waitFor();
  await inspector.getByText("2 files changed").waitFor();
  await inspector.getByText(/^Detailed file changes remain in the Git history of korvane-.*-schema-a1\.$/).waitFor();
  await inspector.getByRole("tab", { name: "Events" }).click();
  await inspector.getByText("Attempt 1 · merged").waitFor();

  await board().getByRole("button", { name: "Apply to Workspace" }).click();
  await board().getByText("Applied to main · 9f3c2a71").waitFor();
});

test("refuses a second run in the same folder and aborts a run", async () => {
  await page.getByRole("button", { name: "New work" }).click();
  await planGoal(HELD_GOAL);
  await page.getByRole("region", { name: "Plan" }).getByRole("button", { name: "Start run" }).click();
  await board().getByText("1 running now").waitFor();
  const runs = relay.commands.filter((command) => command.command === "run.create").length;

  // A third piece of work in the same project may plan, but not run beside it.
  await page.getByRole("button", { name: "New work" }).click();
  await planGoal("Let patients cancel by replying");
  await page.getByRole("region", { name: "Plan" }).getByRole("button", { name: "Start run" }).click();
  await page
    .getByRole("alert")
    .getByText(
      `“${HELD_GOAL}” is already running in clinic-app. Two runs share that folder's branches and worktrees, so wait for it to finish, or start this work in another project.`,
    )
    .waitFor();
  assert.equal(relay.commands.filter((command) => command.command === "run.create").length, runs);

  // Back to the live run, and stop it.
  await page.locator(".work-list").getByRole("button", { name: HELD_GOAL }).click();
  await board().getByRole("button", { name: "Abort" }).click();
  await board().getByRole("heading", { name: "Run aborted" }).waitFor();
  const abort = lastCommand("run.abort");
  assert.deepEqual(Object.keys(abort.payload).sort(), ["root", "run_id"]);
  const confirm = [...relay.invocations].reverse().find((call) => call.command === "plugin:dialog|message");
  assert.equal(confirm.args.title, "Stop run");
  assert.equal(confirm.args.message, "Stop this run? Running workers stop generating. Your models stay loaded and ready.");
  await board().getByRole("button", { name: /^Retry \d+ unfinished tasks?$/ }).waitFor();
  await page.getByText("Past work").waitFor();
});

test("sent the core no command it does not have", () => {
  assert.deepEqual(relay.unsupported(), []);
});
