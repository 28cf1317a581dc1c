// The main road's edges in a real browser against the real core, the
// project's scripted agent and the fake LM Studio: a run that ends with a
// task failed reads as failed wherever it is shown, a server that stops under
// a run shows on the board and the board recovers when it answers again, and
// a run the core's end interrupted reads stopped wherever it is listed, and
// a reload brings back what the workspace memory keeps.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { FakeWorld, makeProject, moduleTask, screenshot } from "./fake-world.mjs";

const world = new FakeWorld("edges");
const { scratch } = world;
const projectFolder = path.join(scratch, "modules");
const gammaGate = path.join(scratch, "gamma-gate");
const deltaGate = path.join(scratch, "delta-gate");

const FAILING_GOAL = "Create the alpha and beta modules";
const SERVER_GOAL = "Create the gamma module";
const INTERRUPTED_GOAL = "Create the delta module";
const COMBINATION_ID = "c3d4e5f6a1b2";
const planReply = (goal, ids) => ({ attempts: [{ stdout: [JSON.stringify({ goal, tasks: ids.map(moduleTask) })] }] });

// beta writes what the project's test refuses, on every attempt; gamma holds
// its run open until the test opens its gate.
const agentScript = {
  tasks: [
    { match: "Task: Create alpha", attempts: [{ write: { "src/alpha.txt": "alpha done" } }] },
    { match: "Task: Create beta", attempts: [{ write: { "src/beta.txt": "broken" } }] },
    { match: "Task: Create gamma", attempts: [{ write: { "src/gamma.txt": "gamma done" }, wait_for: gammaGate }] },
    { match: "Task: Create delta", attempts: [{ write: { "src/delta.txt": "delta done" }, wait_for: deltaGate }] },
    { match: FAILING_GOAL, ...planReply(FAILING_GOAL, ["alpha", "beta"]) },
    { match: INTERRUPTED_GOAL, ...planReply(INTERRUPTED_GOAL, ["delta"]) },
    { match: SERVER_GOAL, ...planReply(SERVER_GOAL, ["gamma"]) },
  ],
  default: {},
};

let relay;
let page;

before(async () => {
  makeProject(projectFolder, ["sh", "-c", "! grep -rqs broken src"]);
  relay = await world.start({ agentScript, combinationId: COMBINATION_ID });
  relay.folder = projectFolder;
  ({ page } = await world.launchBrowser());
});

after(async () => {
  for (const gate of [gammaGate, deltaGate]) if (!existsSync(gate)) writeFileSync(gate, "open\n");
  await world.close();
});

const lastCommand = (name) => [...relay.commands].reverse().find((command) => command.command === name);
const board = () => page.getByRole("region", { name: "Run board" });
const plan = () => page.getByRole("region", { name: "Plan" });
const rail = () => page.getByRole("complementary", { name: "Run detail" });
// The rail's lane of the one model, "coder".
const coderLane = () => rail().locator(".lane", { has: page.locator(".lane-model", { hasText: /^coder$/ }) });
// A task row's status badge; the row's stage strip names every status too.
const statusBadge = (row, status) => row.locator(".badge", { hasText: new RegExp(`^${status}$`) });
const shot = (name) => screenshot(page, name);

async function planGoal(goal, tasks) {
  await page.getByLabel("Development goal").fill(goal);
  await page.getByRole("button", { name: "Generate plan" }).click();
  await plan().getByRole("heading", { name: `Plan · ${tasks}` }).waitFor({ timeout: 120_000 });
}

// The run's final state, as "run.start" answered it.
async function runEnd() {
  const start = lastCommand("run.start");
  const finished = await relay.waitFor(() => relay.responseTo(start), "the run's end", 180_000);
  assert.equal(finished.ok, true, JSON.stringify(finished.error));
  return finished.data;
}

test("a run that ends with a failed task reads as failed in the sidebar, the plan, the board and the rail", async () => {
  await page.goto(relay.url);
  await page.locator(".statusbar").waitFor();
  await page.getByRole("button", { name: "Open project" }).click();
  await page.locator(".project-name", { hasText: "modules" }).waitFor();
  await page.waitForFunction((id) => document.querySelector(".combination-select")?.value === id, COMBINATION_ID);
  await planGoal(FAILING_GOAL, "2 tasks");

  // beta runs after alpha; alpha may then no longer run after beta.
  const tasks = plan().locator(".plan-tasks > li");
  await tasks.nth(1).locator(".plan-deps summary").click();
  await tasks.nth(1).getByRole("checkbox", { name: "Create alpha" }).check();
  await tasks.nth(1).locator(".plan-deps summary", { hasText: "Runs after Create alpha" }).waitFor();
  await tasks.nth(0).locator(".plan-deps summary").click();
  const refused = tasks.nth(0).getByRole("checkbox", { name: /Create beta/ });
  assert.equal(await refused.isDisabled(), true);
  await tasks.nth(0).getByText("Create beta already runs after Create alpha, so this would make a cycle.").waitFor();
  await shot("plan-editor-refuses-cycle.png");

  await plan().getByRole("button", { name: "Start run" }).click();
  await board().waitFor({ timeout: 60_000 });
  const state = await runEnd();
  assert.deepEqual(
    Object.values(state.tasks).map((task) => [task.spec.id, task.status, task.failure_type ?? null]),
    [
      ["alpha", "merged", null],
      ["beta", "failed", "validation_failure"],
    ],
  );
  assert.deepEqual(lastCommand("run.create").payload.plan.tasks.map((task) => task.depends_on), [[], ["alpha"]]);

  // The sidebar: no check mark on a run that left a task unmerged.
  await page.locator(".work-list .work-mark[aria-label='finished with problems']").waitFor();
  assert.equal(await page.locator(".work-list .work-mark.is-complete").count(), 0);
  // The plan, the board and the rail say the same.
  await plan().getByText("This plan's run finished with 1 of 2 tasks needing attention.", { exact: false }).waitFor();
  await board().getByRole("heading", { name: "Run finished with tasks needing attention" }).waitFor();
  await board().getByText("1/2 merged").waitFor();
  await rail().locator(".rail-state", { hasText: "Finished with problems" }).waitFor();
  // beta's strip marks the validation it failed, after the stages it passed.
  const betaRow = board().locator(".task-row[data-task-id='beta']");
  await betaRow.locator(".stage.is-failed", { hasText: "validating" }).waitFor();
  assert.deepEqual(await betaRow.locator(".stage.is-done").allTextContents(), ["pending", "ready", "running"]);
  await board().getByRole("button", { name: "Retry 1 unfinished task" }).waitFor();
  await shot("run-failed-everywhere.png");
});

test("a server that stops under a run shows on the board, which recovers when it answers again", async () => {
  await page.getByRole("button", { name: "New work" }).click();
  await planGoal(SERVER_GOAL, "1 task");
  await plan().getByRole("button", { name: "Start run" }).click();
  const gamma = board().locator(".task-row[data-task-id='gamma']");
  await statusBadge(gamma, "running").waitFor({ timeout: 60_000 });
  const notice = board().getByRole("status");
  assert.equal(await notice.count(), 0);
  // The single model's lane, and the composer's combination as the server stands.
  const lane = coderLane();
  const combination = page.locator(".combination-select option:checked");
  await lane.getByText("Writing code").waitFor();
  const roles = () => lane.locator(".lane-roles .badge").allTextContents();
  assert.deepEqual(await roles(), ["Planning", "Coding", "Review"]);
  assert.equal(await combination.textContent(), "✓ Local coder (Loaded · Uncalibrated)");
  await shot("server-up-before.png");

  // The server goes away: the board, the rail and the composer say so while
  // its task still reads running.
  const port = new URL(world.server.url).port;
  await world.server.stop();
  await notice.getByText("LM Studio is not answering:", { exact: false }).waitFor({ timeout: 30_000 });
  await notice.getByText("start LM Studio's local server", { exact: false }).waitFor();
  await page.locator(".statusbar", { hasText: "LM Studio · Not running" }).waitFor();
  await lane.getByText("Server not answering").waitFor();
  // The run's own limit stands in for the instance's while nothing is listed.
  await lane.getByText("1 / 4 coding workers", { exact: true }).waitFor();
  assert.deepEqual(await roles(), ["Planning", "Coding", "Review"]);
  await page
    .locator(".combination-select option:checked", { hasText: "○ Local coder (Uncalibrated · LM Studio not running)" })
    .waitFor({ state: "attached" });
  await shot("server-stopped-on-board.png");

  // It comes back on the same address: the notice goes, the run goes on to its end.
  await world.startServer(Number(port));
  await notice.waitFor({ state: "detached", timeout: 30_000 });
  await lane.getByText("Writing code").waitFor();
  await page
    .locator(".combination-select option:checked", { hasText: "✓ Local coder (Loaded · Uncalibrated)" })
    .waitFor({ state: "attached" });
  await shot("server-back-on-board.png");
  writeFileSync(gammaGate, "open\n");
  const state = await runEnd();
  assert.deepEqual(Object.values(state.tasks).map((task) => task.status), ["merged"]);
  await board().getByRole("heading", { name: "All work merged" }).waitFor();
  await page.locator(".work-list .work-mark.is-complete").waitFor();
});

test("a run interrupted by the core's end reads stopped in its own view and under past work", async () => {
  await page.getByRole("button", { name: "New work" }).click();
  await planGoal(INTERRUPTED_GOAL, "1 task");
  await plan().getByRole("button", { name: "Start run" }).click();
  // The board shows a task running only after the core saved it so.
  await statusBadge(board().locator(".task-row[data-task-id='delta']"), "running").waitFor({ timeout: 60_000 });

  const runId = relay.responseTo(lastCommand("run.create")).data.run_id;

  // The core ends as it does when the window closes under a run.
  const pings = relay.commands.filter((command) => command.command === "app.ping");
  const corePid = relay.responseTo(pings.at(-1)).data.pid;
  const sentBefore = relay.commands.length;
  process.kill(corePid, "SIGKILL");
  await page.getByRole("alert").getByRole("button", { name: "Reconnect" }).click();
  await page.locator(".statusbar", { hasText: "Core ready" }).waitFor();

  await board().getByRole("heading", { name: "Stopped" }).waitFor({ timeout: 30_000 });
  await board().getByText("· not running", { exact: false }).waitFor();
  // The rail agrees: the task it records on the model is not being written.
  await rail().locator(".rail-state", { hasText: "Stopped" }).waitFor();
  await coderLane().getByText("Run stopped").waitFor();
  assert.equal(await rail().getByText("Writing code").count(), 0);
  // So does the sidebar: its mark no longer reads running.
  await page.locator(".work-list .work-mark[aria-label='stopped']").waitFor();
  assert.equal(await page.locator(".work-list .work-mark.is-running").count(), 0);
  // The task was saved running before the board showed it so, and nothing
  // rewrites a stored state until a resume; but no orchestrator holds the
  // run, so the restarted core lists it as it stands: resumable, not running.
  const listed = await relay.waitFor(
    () =>
      relay.commands
        .slice(sentBefore)
        .filter((command) => command.command === "runs.list")
        .map((command) => relay.responseTo(command))
        .find((answer) => answer?.ok)
        ?.data.find((record) => record.run_id === runId),
    "the restarted core's listing of the interrupted run",
  );
  assert.deepEqual([listed.status, listed.resumable, listed.merged], ["RESUMABLE", true, 0]);
  // The page lists it as the core does, never running.
  await page.locator(".past-work .past-head").click();
  const row = page.locator(".past-work .past-row", { hasText: INTERRUPTED_GOAL });
  await row.locator(".badge", { hasText: /^RESUMABLE$/ }).waitFor({ timeout: 30_000 });
  assert.equal(await page.locator(".past-work .badge", { hasText: "RUNNING" }).count(), 0);
  await shot("interrupted-run-reads-stopped.png");
});

test("a reload brings back the open project and the hidden sidebar, and lists the runs as they ended", async () => {
  await page.getByRole("button", { name: "Hide sidebar" }).click();
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("korvane-workspace") ?? "{}").sidebarHidden === true);
  await page.reload();
  await page.locator(".statusbar", { hasText: "Core ready" }).waitFor();
  await page.getByRole("button", { name: "Show sidebar" }).waitFor();
  await page.locator(".composer .composer-project", { hasText: "modules" }).waitFor();
  await page.getByRole("button", { name: "Show sidebar" }).click();
  await page.locator(".project-name", { hasText: "modules" }).first().waitFor();
  // Work items live in the page only; the runs they held are past work.
  const past = page.locator(".past-work");
  await past.getByText("3 runs · 2/4 tasks merged · 1 fully completed").waitFor({ timeout: 30_000 });
  await past.locator(".past-head").click();
  const rows = past.locator(".past-row");
  await rows.nth(2).waitFor();
  const badges = (await rows.locator(".badge").allTextContents()).map((text) => text.trim());
  assert.equal(badges.includes("RUNNING"), false, badges.join(", "));
  assert.deepEqual(badges, ["FAILED", "COMPLETED", "RESUMABLE"]);
  await shot("reload-keeps-workspace.png");
  assert.deepEqual(relay.unsupported(), []);
});
