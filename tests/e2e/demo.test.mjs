// Demo mode: the built page from a plain static file server, in a browser
// with no shell and no core. It opens on the demo's world dated from the
// page's start, with its run going on from the first moment by the core's
// rules, and plays it to its end with no one's help at a pace a person can
// watch; it plans and runs what the user starts under the scheduler they
// chose, follows the server stopped and started again, holds its run while
// the first-launch guide is open, says so beside a control whose command it
// does not carry out, and leaves no process and no file behind. The page's
// clock stands still and the test moves it, reading the page on the way, so
// nothing waits on real time.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { MIME, launchBrowser, pageFile, repoRoot, uiRequire } from "./relay.mjs";

const artifacts = process.env.KORVANE_ARTIFACTS ?? path.join(repoRoot, "artifacts");
const distDir = path.resolve(process.env.KORVANE_UI_DIST ?? path.join(repoRoot, "desktop/ui/dist"));
const scratch = mkdtempSync(path.join(tmpdir(), "korvane-e2e-demo-"));
const profile = path.join(scratch, "browser");
// The test's own folders, watched for changes; the browser's profile aside.
const watched = [distDir, path.join(scratch, "watched")];
mkdirSync(artifacts, { recursive: true });
mkdirSync(path.join(scratch, "watched"));

// The page's clock is paused; the test moves it this much at a time, a
// quarter of the run's step, so the board is read at every state it passes.
const TICK_MS = 1_000;
const MAX_TICKS = 400;

let server;
let origin;
const served = [];
let context;
let page;
const requests = [];
let filesBefore;
let processesBefore;

function fileFacts(roots) {
  const facts = new Map();
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else {
        const stat = statSync(full);
        facts.set(full, `${stat.size}:${stat.mtimeMs}`);
      }
    }
  };
  for (const root of roots) walk(root);
  return facts;
}

// The processes below this test's own, by their command name.
function descendants() {
  const parents = new Map();
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const name = stat.slice(stat.indexOf("(") + 1, close);
      const parent = Number(stat.slice(close + 2).split(" ")[1]);
      parents.set(Number(pid), { parent, name });
    } catch {
      // The process ended while the table was read.
    }
  }
  const below = [];
  const visit = (pid) => {
    for (const [child, facts] of parents) {
      if (facts.parent !== pid) continue;
      below.push({ pid: child, name: facts.name });
      visit(child);
    }
  };
  visit(process.pid);
  return below;
}

// No view of the page sends a command the demo does not know, so the page's
// own client and demo core, bundled as the page bundles them, are loaded on a
// page of their own to send one.
const PROBE = "/__demo_probe";
async function probeScript() {
  const { build } = uiRequire("esbuild");
  const result = await build({
    stdin: {
      contents: [
        'import { CoreClient } from "./lib/coreClient";',
        'import { createDemoCore } from "./demo/core";',
        "const noShell = () => Promise.reject(new Error('no shell'));",
        "const client = new CoreClient({ shell: { invoke: noShell, listen: noShell }, demo: true, demoCore: createDemoCore() });",
        "window.demoCommand = (name, payload) => client.command(name, payload).then((data) => ({ data }), (error) => ({ error: error.message }));",
      ].join("\n"),
      resolveDir: path.join(repoRoot, "desktop/ui/src"),
      loader: "ts",
    },
    bundle: true,
    write: false,
    format: "esm",
    logLevel: "silent",
  });
  return result.outputFiles[0].text;
}
let probe;

before(async () => {
  filesBefore = fileFacts(watched);
  probe = await probeScript();
  server = createServer(async (request, response) => {
    const url = new URL(request.url ?? "/", "http://page");
    if (url.pathname.startsWith(PROBE)) {
      const script = url.pathname.endsWith(".js");
      response.writeHead(200, { "content-type": MIME[script ? ".js" : ".html"] });
      response.end(script ? probe : `<!doctype html><script type="module" src="${PROBE}.js"></script>`);
      return;
    }
    served.push(url.pathname);
    try {
      const file = pageFile(distDir, url.pathname);
      const body = await readFile(file);
      response.writeHead(200, { "content-type": MIME[path.extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;

  ({ context, page } = await launchBrowser(profile));
  processesBefore = new Set(descendants().map((entry) => entry.pid));
  context.on("request", (request) => requests.push(request.url()));
  page.on("websocket", (socket) => requests.push(socket.url()));
  // The page's clock stands still until the test moves it, on a day the
  // demo's canned world knows nothing of: its times follow the page's start.
  // (Pausing moves the clock forward, so it pauses a little after the start.)
  await page.clock.install({ time: new Date("2031-07-01T09:59:00Z") });
  await page.clock.pauseAt(new Date("2031-07-01T10:00:00Z"));
});

after(async () => {
  await context?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  rmSync(scratch, { recursive: true, force: true });
});

// Moves the page's clock a tick at a time until `condition` holds; every
// name in `seen` is a condition checked at each tick on the way, and `ticks`
// how many the condition took.
async function advanceUntil(condition, what, seen = {}) {
  const met = {};
  for (let tick = 0; tick < MAX_TICKS; tick += 1) {
    for (const [name, check] of Object.entries(seen)) if (met[name] === undefined && (await check())) met[name] = tick;
    if (await condition()) return { ...met, ticks: tick };
    await page.clock.runFor(TICK_MS);
  }
  throw new Error(`The page never showed ${what}`);
}

// The board on screen; an earlier run's board, once archived, stands above it.
const board = () => page.getByRole("region", { name: "Run board" }).last();
const row = (id) => board().locator(`.task-row[data-task-id="${id}"]`);
// A task's status as its row shows it, or none while no board shows the task.
// The badge's text, not its rendered text: rows out of view are not laid out
// until they scroll in, and the rendered text of those is empty.
const rowStatus = async (id) => ((await row(id).count()) > 0 ? (await row(id).locator(".badge").textContent()).trim() : null);
const shows = (locator) => async () => (await locator.count()) > 0 && (await locator.first().isVisible());
const boardTitle = async () => ((await board().count()) > 0 ? await board().locator(".board-title").innerText() : null);
const TASKS = ["foundation", "auth-api", "appointments", "login-ui", "docs"];
const target = () => page.getByRole("complementary", { name: "Run detail" }).locator(".gauge-numbers div", { hasText: "Current parallel target" }).locator("dd");

const rail = () => page.getByRole("complementary", { name: "Run detail" });
const timeline = async () => (await rail().locator(".timeline li").allInnerTexts()).map((text) => text.replace(/\s+/g, " ").trim());
const waveHeads = async () => (await board().locator(".wave-head").allInnerTexts()).map((text) => text.replace(/\s+/g, " ").trim());
const clock = (id) => row(id).locator(".task-clock");
const pastWork = () => page.locator(".past-work");
// The browser's own boxes are accepted; a prompt with what it offers, noted.
const prompts = [];
const accept = (dialog) => {
  if (dialog.type() === "prompt") prompts.push(dialog.defaultValue());
  void dialog.accept(dialog.type() === "prompt" ? dialog.defaultValue() : undefined);
};
const NO_FOLDERS = "Not in the demo: its projects have no folders on this machine to show.";

// Opens a task's inspector on one tab and returns its panel's text.
async function inspect(id, tab) {
  const inspector = page.getByRole("region", { name: "Worker inspector" });
  const title = await row(id).locator(".task-title").innerText();
  if ((await inspector.count()) === 0 || (await inspector.locator("h3").innerText()) !== title) await row(id).click();
  await inspector.getByRole("tab", { name: tab }).click();
  return (await inspector.getByRole("tabpanel").innerText()).trim();
}
// Runs a command of the palette by its name.
async function palette(name) {
  await page.getByRole("button", { name: /Commands/ }).click();
  await page.locator(".palette-entry").filter({ has: page.getByText(name, { exact: true }) }).click();
}
const closeInspector = () => page.getByRole("region", { name: "Worker inspector" }).getByRole("button", { name: "Close inspector" }).click();

const ACTIVE = ["running", "validating", "reviewing", "retrying"];
const statuses = () => Promise.all(TASKS.map(rowStatus));
const runningNow = async () => (await statuses()).filter((status) => status === "running").length;
const merged = async () => (await pastWork().innerText()).match(/(\d+)\/(\d+) tasks merged/)?.[0];
const feedLines = () => rail().locator(".feed-line").count();
const inspector = () => page.getByRole("region", { name: "Worker inspector" });

test("boots on the demo's world with its run going on from here by the core's rules, with no core, no shell and nothing but the page's own server", async () => {
  await page.goto(`${origin}/?demo`);
  await page.locator(".statusbar").waitFor();
  await page.getByText("Core ready").waitFor();
  await page.locator(".pill-demo", { hasText: "DEMO" }).waitFor();
  await page.locator(".project-name", { hasText: "patient-portal" }).first().waitFor();
  assert.equal(await page.locator(".boot-screen").count(), 0);

  // The run in progress, run from this page: Pause and Abort, no Resume run.
  // The schema merged and its two dependents run at once; what waits on
  // those waits pending, as the core leaves a task whose dependencies have
  // not merged.
  await board().waitFor();
  assert.deepEqual(await statuses(), ["merged", "running", "running", "pending", "pending"]);
  assert.equal(await boardTitle(), "Running");
  assert.equal(await board().locator(".board-counts").innerText(), "1/5 merged · 2 active");
  await board().getByRole("button", { name: "Pause" }).waitFor();
  await board().getByRole("button", { name: "Abort" }).waitFor();
  assert.equal(await board().getByRole("button", { name: "Resume run" }).count(), 0);
  assert.equal(await rail().locator(".rail-state").innerText(), "Running");
  assert.equal(await page.locator(".work-mark").first().getAttribute("aria-label"), "running");
  // Its history went at the pace it goes on at: the running tasks started three steps ago.
  assert.deepEqual(await Promise.all(["foundation", "auth-api", "appointments"].map((id) => clock(id).innerText())), ["24s", "12s", "12s"]);
  assert.deepEqual(await waveHeads(), [
    "WAVE 1 1 task no dependencies · complete",
    "WAVE 2 2 tasks eligible for parallel work waits for wave 1 · starts follow current target · 2 running now",
    "WAVE 3 2 tasks eligible for parallel work waits for wave 2 · starts follow current target",
  ]);
  // The rail shows the steps reported so far, and the controller's decisions
  // ending at the target the run holds.
  assert.equal(await rail().getByText("Waiting for the first worker step…").count(), 0);
  await rail().locator(".feed-line", { hasText: "Run started" }).waitFor();
  assert.deepEqual((await timeline()).map((entry) => entry.replace(/^\d\d:\d\d:\d\d /, "")), [
    "2 → 3 Headroom sustained",
    "3 → 4 Ready backlog + healthy inference",
    "4 → 3 LM Studio queue pressure",
  ]);
  assert.equal(await target().innerText(), "3");
  // The fleet's instances stand in the rail's model roles.
  await rail().getByText("korvane-qwen3-coder-30b-1").first().waitFor();

  // A running task's inspector says what is true of it now: routed by its
  // tier, working in a worktree of its own.
  const overview = await inspect("auth-api", "Overview");
  assert.ok(overview.includes("strong pool selected"), overview);
  assert.ok(!overview.includes("Routing happens when this task is admitted."), overview);
  const validation = await inspect("auth-api", "Validation");
  assert.ok(validation.startsWith("Validation pending"), validation);
  assert.ok(!validation.includes("passed"), validation);
  assert.equal(await inspect("auth-api", "Output"), "Attempt 1 is under way; its output shows here once it ends.");
  assert.equal(await inspect("auth-api", "Events"), "Attempt 1 · in progress");
  const changes = await inspect("auth-api", "Changes");
  assert.ok(changes.includes("/home/demo/projects/patient-portal/.korvane/worktrees/run-demo-2026/auth-api-a1"), changes);
  assert.ok(changes.includes("korvane/task/auth-api") && !changes.includes("Not created") && !changes.includes("Modified"), changes);
  await closeInspector();
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-booted.png") });

  assert.ok(requests.length > 0);
  assert.deepEqual(requests.filter((url) => !url.startsWith(`${origin}/`)), []);
});

test("plays its run to all work merged with no one's help: a task ready once what it waits on merged, two at once, a retry in its slot, over a minute or two, and commits it as the project asks", async () => {
  assert.equal(await merged(), "5/9 tasks merged");
  // No task goes on before what it waits on merged, and none is ever left blocked.
  const early = (id, dependency) => async () => (await rowStatus(id)) !== "pending" && (await rowStatus(dependency)) !== "merged";
  const watched = {
    blocked: async () => (await statuses()).includes("blocked"),
    docsEarly: early("docs", "appointments"),
    loginEarly: early("login-ui", "auth-api"),
    retrying: async () => (await rowStatus("auth-api")) === "retrying",
    twoAtOnce: async () => (await runningNow()) >= 2,
  };
  const docs = await advanceUntil(async () => ACTIVE.includes(await rowStatus("docs")), "the documentation task started", watched);
  assert.equal(await rowStatus("appointments"), "merged");
  // The login screen starts once the login API merged, after its retry.
  const login = await advanceUntil(async () => ACTIVE.includes(await rowStatus("login-ui")), "the login screen started", watched);
  assert.equal(await rowStatus("auth-api"), "merged");
  assert.ok(!(await inspect("login-ui", "Overview")).includes("Retry once"));
  await closeInspector();
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-dependency-merged.png") });
  const end = await advanceUntil(async () => (await boardTitle()) === "All work merged", "the run's end with all work merged", watched);
  const met = { ...docs, ...login, ...end };
  assert.equal(met.blocked, undefined, "a task was seen blocked");
  assert.equal(met.docsEarly, undefined, "the documentation task went on before the booking merged");
  assert.equal(met.loginEarly, undefined, "the login screen went on before the login API merged");
  assert.ok(met.retrying !== undefined, "auth-api was seen retrying");
  assert.ok(met.twoAtOnce !== undefined, "two tasks were seen running at once");
  // A minute or two of the page's clock from its opening, with no one's action.
  const seconds = ((docs.ticks + login.ticks + end.ticks) * TICK_MS) / 1000;
  assert.ok(seconds >= 60 && seconds <= 120, `the run took ${seconds} s`);
  assert.deepEqual(await statuses(), TASKS.map(() => "merged"));
  // Its target held: two tasks at once never needed more than its 3.
  assert.equal((await timeline()).length, 3);
  assert.equal(await target().innerText(), "3");
  // The retried task's time counts both of its attempts.
  assert.match(await clock("auth-api").innerText(), /^\d+s$/);
  // The project asks for its work committed: the run applies itself.
  const applied = board().locator(".badge", { hasText: "Applied to main" });
  await advanceUntil(shows(applied), "the applied badge");
  const commit = (await applied.innerText()).split(" · ")[1];
  assert.match(commit, /^[0-9a-f]{8}$/);
  assert.notEqual(commit, "4f9c2a1d", "the earlier run's commit");
  await rail().locator(".feed-line", { hasText: "Committed automatically" }).waitFor();
  assert.equal(await board().getByRole("button", { name: "Apply to Workspace" }).count(), 0);
  // The past work follows the run's end.
  await advanceUntil(async () => (await merged()) === "9/9 tasks merged", "the past work refreshed");

  // Each merged task's inspector shows its own logs, its own files and its attempts.
  const output = (await inspect("docs", "Output")).split("\n");
  assert.deepEqual([output.length, output[2]], [3, "Focused tests passed."]);
  assert.ok(output[1].includes("Document the booking flow"), output[1]);
  assert.ok((await inspect("docs", "Validation")).includes("passed"));
  const overview = await inspect("docs", "Overview");
  assert.ok(overview.includes("korvane-qwen3-coder-30b-1") && overview.includes("Approved"), overview);
  const files = async (id) => (await inspect(id, "Changes")).split("\n").filter((line) => line.startsWith("Modified "));
  const counts = async () => (await inspector().locator(".change-summary .facts-note").innerText()).trim();
  assert.deepEqual(await files("docs"), ["Modified README.md"]);
  const docsCounts = await counts();
  assert.deepEqual(await files("auth-api"), ["Modified src/auth.ts", "Modified test/auth.test.ts"]);
  assert.notEqual(await counts(), docsCounts);
  // The failed attempt is told in words, not by its kind's name.
  const events = await inspect("auth-api", "Events");
  assert.deepEqual(events.split("\n"), ["Attempt 1 · 1 failed, 7 passed in 0.58s", "Attempt 2 · 8 passed in 0.54s"]);
  assert.ok(!(await inspector().innerText()).includes("validation_failure"));
  await closeInspector();
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-finished.png") });
});

test("plans under the goal typed, saying how its planner plans, and runs it where its scheduler starts, two tasks at once; Pause holds admissions and Abort ends it", async () => {
  page.on("dialog", accept);
  const remark = page.locator(".composer-remark");
  assert.ok((await remark.innerText()).startsWith("The demo plans one change, whatever the goal"), await remark.innerText());
  const goal = "Add a waiting list for fully booked days";
  await page.getByPlaceholder("Describe the next change to build…").fill(goal);
  await page.getByRole("button", { name: "Plan next change" }).click();
  const start = page.getByRole("button", { name: "Start run" });
  // The planner takes its steps, one at a time.
  const planned = await advanceUntil(shows(start), "the new plan's Start run", {
    stepping: shows(page.getByText("Reading src/routes.ts").first()),
  });
  assert.ok(planned.stepping !== undefined && planned.ticks >= 10, `planned in ${planned.ticks} ticks`);
  await page.locator(".you-turn", { hasText: goal }).first().waitFor();
  // The plan is not written anywhere, and its Save says so.
  const save = page.getByRole("button", { name: "Save", exact: true });
  const notSaved = "Not in the demo: plans are not written to disk.";
  assert.equal(await save.isDisabled(), true);
  assert.equal(await save.getAttribute("title"), notSaved);
  await page.locator(".plan-note", { hasText: notSaved }).waitFor();
  const title = page.getByRole("textbox", { name: "Task title" }).first();
  await title.fill("Set up the schema and its seed data");
  await start.click();

  // Adaptive on the balanced fleet, measured to start at 4: the run starts there.
  await advanceUntil(async () => (await rowStatus("foundation")) === "running", "the new run's first task running");
  assert.equal(await row("foundation").locator(".task-title").innerText(), "Set up the schema and its seed data");
  assert.deepEqual(await statuses(), ["running", "pending", "pending", "pending", "pending"]);
  assert.equal(await boardTitle(), "Running");
  assert.equal(await target().innerText(), "4");
  // Its own timeline: the decisions of the run before it are not its own.
  assert.deepEqual(await timeline(), []);
  // Once the schema merged, its two dependents run at once.
  await advanceUntil(async () => (await runningNow()) === 2, "two tasks of the new run running at once");
  assert.deepEqual(await statuses(), ["merged", "running", "running", "pending", "pending"]);
  assert.equal(await target().innerText(), "4");
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-own-run.png") });

  // Paused, the tasks in flight go on to their merge and no other starts.
  await board().getByRole("button", { name: "Pause" }).click();
  await advanceUntil(async () => (await rail().locator(".rail-state").innerText()) === "Admissions paused", "the paused rail");
  await advanceUntil(async () => (await rowStatus("auth-api")) === "merged" && (await rowStatus("appointments")) === "merged", "the tasks in flight merged");
  for (let tick = 0; tick < 12; tick += 1) await page.clock.runFor(TICK_MS);
  assert.deepEqual(await statuses(), ["merged", "merged", "merged", "ready", "ready"]);
  await board().getByRole("button", { name: "Resume", exact: true }).click();
  await advanceUntil(async () => (await runningNow()) === 2, "the two that waited running at once");
  assert.deepEqual(await statuses(), ["merged", "merged", "merged", "running", "running"]);

  // Aborted (the browser's own confirm is accepted), the run ends at once.
  await board().getByRole("button", { name: "Abort" }).click();
  await advanceUntil(async () => (await boardTitle()) === "Run aborted", "the aborted run's end");
  const ended = await statuses();
  assert.deepEqual(ended, ["merged", "merged", "merged", "failed", "failed"]);
  for (let tick = 0; tick < 12; tick += 1) await page.clock.runFor(TICK_MS);
  assert.deepEqual(await statuses(), ended);
  assert.equal(await page.getByRole("alert").count(), 0);
  page.off("dialog", accept);
});

test("the settings, the palette and the project dialogs answer from the demo's state, and say what they cannot do", async () => {
  page.on("dialog", accept);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  await page.getByRole("button", { name: "Settings" }).click();
  // There are no folders on this machine to reveal, and the controls say so.
  for (const label of ["Reveal korvane.toml", "Open logs folder"]) {
    const button = page.getByRole("button", { name: label });
    assert.equal(await button.isDisabled(), true, label);
    assert.equal(await button.getAttribute("title"), NO_FOLDERS);
  }
  await page.locator(".dialog-note", { hasText: NO_FOLDERS }).waitFor();
  await page.getByRole("button", { name: "Copy diagnostics" }).click();
  await advanceUntil(shows(page.getByRole("status").filter({ hasText: "Diagnostics copied to the clipboard." })), "the copy's word");
  // A preference saved for one project is the demo's, so the next project has it too.
  const onStop = page.getByRole("radiogroup", { name: "Stop models when a run is stopped" });
  await onStop.getByRole("radio", { name: "Unload models" }).click();
  await advanceUntil(async () => (await onStop.getByRole("radio", { name: "Unload models" }).getAttribute("aria-checked")) === "true", "the saved preference");

  // A new project goes to the parent folder the prompt offers.
  await page.getByRole("button", { name: "New project" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Choose parent folder" }).click();
  const parent = dialog.getByPlaceholder("Choose a parent folder");
  await advanceUntil(async () => (await parent.inputValue()) !== "", "the parent folder");
  assert.equal(await parent.inputValue(), "/home/demo/projects");
  assert.deepEqual(prompts.at(-1), "/home/demo/projects");
  await dialog.getByPlaceholder("patient-portal").fill("clinic");
  await dialog.getByRole("button", { name: "Create project" }).click();
  await advanceUntil(shows(page.locator(".project-name", { hasText: "clinic" })), "the new project in the sidebar");
  // A new project opens with its setup wizard, telling of its three steps, put off here.
  const wizard = page.getByRole("dialog", { name: "Project setup" });
  await advanceUntil(shows(wizard), "the new project's setup wizard");
  await wizard.getByText("Three short steps", { exact: false }).waitFor();
  await wizard.getByRole("button", { name: "Close for now" }).click();
  await advanceUntil(async () => (await page.getByRole("dialog").count()) === 0, "the dialogs closed");
  // The new project has no past work: the demo project's runs are its own.
  for (let tick = 0; tick < 3; tick += 1) await page.clock.runFor(TICK_MS);
  assert.equal(await pastWork().count(), 0);
  await page.getByRole("button", { name: "Settings" }).click();
  await advanceUntil(
    async () => (await onStop.getByRole("radio", { name: "Unload models" }).getAttribute("aria-checked")) === "true",
    "the new project's preferences, shared with the demo project",
  );

  // The palette's projects: both are remembered; forgetting one leaves the other.
  await palette("Manage Projects");
  const projects = page.getByRole("dialog", { name: "Projects" });
  await advanceUntil(shows(projects.locator(".recent-row", { hasText: "clinic" })), "the projects dialog");
  await projects.locator(".recent-row", { hasText: "clinic" }).getByRole("button", { name: "Forget" }).click();
  await advanceUntil(async () => (await projects.locator(".recent-row", { hasText: "clinic" }).count()) === 0, "clinic forgotten");
  assert.equal(await projects.locator(".recent-row", { hasText: "patient-portal" }).count(), 1);
  assert.equal(await projects.getByText("No projects yet").count(), 0);
  await page.keyboard.press("Escape");
  await advanceUntil(async () => (await page.getByRole("dialog").count()) === 0, "the projects dialog closed");

  // The palette's Open Project asks for the folder, offering the demo project.
  await palette("Open Project");
  const composerProject = page.locator(".composer-project");
  await advanceUntil(async () => (await composerProject.count()) > 0 && (await composerProject.getAttribute("title")) === "/home/demo/projects/patient-portal", "the demo project opened again");
  assert.equal(prompts.at(-1), "/home/demo/projects/patient-portal");
  await advanceUntil(async () => !(await page.locator(".statusbar").innerText()).includes("Checking"), "the demo project's refresh");
  // Its New Run opens a new conversation there, ready for a goal.
  await palette("New Run");
  await advanceUntil(shows(page.getByPlaceholder("Add appointment reminders and cover the new flow with tests…")), "a new conversation");
  await page.getByText("Core ready").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.equal(await page.getByRole("dialog").count(), 0);
  page.off("dialog", accept);
});

test("every view of the environment answers from the demo's state: the verification takes its time, the server stopped fails what needs it, and the checks follow what is loaded", async () => {
  page.on("dialog", accept);
  const noBanner = async () => assert.equal(await page.getByRole("alert").count(), 0);
  await page.getByRole("button", { name: "Environment", exact: true }).click();
  // A tab by its name; a count of what needs doing may follow it.
  const tab = (name) => page.getByRole("tab", { name: new RegExp(`^${name}( \\d+)?$`) });
  const backend = () => page.locator(".statusbar .statusbar-item").last().innerText();
  // Clicks a button once the page offers it (an action in flight holds it back).
  const press = async (button, what) => {
    await advanceUntil(async () => (await shows(button)()) && (await button.isEnabled()), what);
    await button.click();
  };
  const verified = page.getByText("Setup is verified", { exact: true });

  // Setup: the eleven checks, and a verification that takes its steps one at a time.
  await tab("Setup").click();
  await advanceUntil(shows(page.getByRole("button", { name: "Show all 11 checks" })), "the eleven checks");
  await press(page.getByRole("button", { name: "Verify setup" }), "Verify setup");
  await advanceUntil(shows(page.getByRole("button", { name: "Stop verification" })), "the verification under way");
  assert.equal(await verified.count(), 0);
  assert.equal(await page.getByText(/Setup verified in/).count(), 0);
  const verification = await advanceUntil(shows(verified), "the verification's end");
  assert.ok(verification.ticks >= 5, `verified in ${verification.ticks} ticks`);
  assert.equal(await page.getByText("passed", { exact: true }).count(), 5);
  await page.getByText(/Setup verified in \d+(\.\d)? seconds\./).first().waitFor();
  assert.equal(await backend(), "LM Studio · 2 models loaded · 3 instances");

  // With the server stopped, what needs it fails: the verification at the server, and planning.
  await press(page.getByRole("button", { name: "Stop server" }), "Stop server");
  await advanceUntil(shows(page.getByRole("button", { name: "Start server" })), "the server stopped");
  await advanceUntil(async () => (await backend()) === "LM Studio · Not running", "the status bar reading the server stopped");
  // The page offers the repair first; the palette still verifies.
  await page.getByRole("button", { name: "Apply safe repairs" }).waitFor();
  await palette("Verify setup");
  await advanceUntil(shows(page.getByText("Connection refused", { exact: false })), "the verification failing at the server");
  await advanceUntil(async () => (await page.getByRole("button", { name: "Stop verification" }).count()) === 0, "the failed verification's end");
  assert.equal(await verified.count(), 0);
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-server-stopped.png") });
  await page.getByRole("button", { name: "Work", exact: true }).or(page.locator(".project-name", { hasText: "patient-portal" })).first().click();
  const composer = page.getByPlaceholder("Add appointment reminders and cover the new flow with tests…");
  await advanceUntil(shows(composer), "the new conversation's composer");
  await composer.fill("Add a waiting list for fully booked days");
  await page.getByRole("button", { name: "Generate plan" }).click();
  const refused = page.getByRole("alert").filter({ hasText: "(connection refused)" });
  await advanceUntil(shows(refused), "planning refused with the server stopped");
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-server-stopped-planning.png") });
  const dismiss = refused.getByRole("button", { name: /Dismiss|Close/ });
  if ((await dismiss.count()) > 0) await dismiss.first().click();
  await page.getByRole("button", { name: "Environment", exact: true }).click();
  await tab("Setup").click();
  // The safe repair starts the server again; the status bar follows.
  await press(page.getByRole("button", { name: "Apply safe repairs" }), "Apply safe repairs");
  await advanceUntil(shows(page.getByRole("button", { name: "Stop server" })), "the server started by the repair");
  await advanceUntil(async () => (await backend()) === "LM Studio · 2 models loaded · 3 instances", "the status bar reading the models again");
  await press(page.getByText("Ollama", { exact: true }).first(), "the Ollama choice");
  await advanceUntil(shows(page.getByRole("button", { name: "Show all 8 checks" })), "Ollama's checks");
  await press(page.getByText("LM Studio", { exact: true }).first(), "the LM Studio choice");
  await advanceUntil(shows(page.getByRole("button", { name: "Show all 11 checks" })), "LM Studio's checks again");

  // The model library: a download lands in the list, a delete takes one out.
  await tab("Model library").click();
  const strongSize = page.getByText(/\b18\.6 GB\b/).first();
  await advanceUntil(shows(strongSize), "the strong model's size in the library");
  await press(page.getByRole("button", { name: "Download model" }), "Download model");
  await advanceUntil(shows(page.getByText("Downloaded · Ready on disk")), "the download's end");
  await advanceUntil(shows(page.getByText("Qwen2.5-Coder-14B-Instruct-GGUF:Q4_K_M", { exact: true })), "the new model in the list");
  const llama = page.locator("li", { hasText: "Llama 3.1 8B Instruct" });
  await press(llama.getByRole("button", { name: "Delete" }), "the delete");
  await advanceUntil(async () => (await llama.count()) === 0, "the deleted model gone");
  await noBanner();

  // The combinations: the measurements the demo cannot make stay in view,
  // disabled, with the reason.
  await tab("Model combinations").click();
  await advanceUntil(shows(page.getByText("All models together", { exact: true })), "the measured chart");
  await page.locator("div", { hasText: /^Start at\s*4$/ }).first().waitFor();
  const word = "Not in the demo: measuring needs a running inference server.";
  const calibration = page.getByRole("region", { name: "Calibration" });
  await calibration.getByText(word, { exact: true }).waitFor();
  for (const label of ["Re-measure", "Full calibration"]) {
    const button = calibration.getByRole("button", { name: label });
    assert.equal(await button.isDisabled(), true, label);
    assert.equal(await button.getAttribute("title"), word);
  }
  // The chooser names the Save it leads to, and Escape closes it.
  await press(page.getByRole("button", { name: "Edit models" }).first(), "Edit models");
  const chooser = page.getByRole("dialog", { name: "Edit Balanced coding fleet" });
  await chooser.waitFor();
  await chooser.getByText("press Done, then Save combination beneath the cards", { exact: false }).waitFor();
  // Its sizes read as the library's.
  await chooser.getByText(/\b18\.6 GB\b/).first().waitFor();
  assert.equal(await chooser.getByText(/\b19 GB\b/).count(), 0);
  assert.equal(await chooser.getByRole("button", { name: "Save combination" }).count(), 0);
  await page.keyboard.press("Escape");
  await advanceUntil(async () => (await chooser.count()) === 0, "the chooser closed by Escape");

  // Choosing a combination loads its models, and its capacity follows.
  await press(page.getByRole("button", { name: "Load Strong model only", exact: true }), "the combination's load");
  const startAt = page.locator("div", { hasText: /^Start at\s*2$/ });
  // Its plan only unloads: nothing is counted as loading on the way.
  const met = await advanceUntil(
    async () => (await shows(startAt)()) && (await page.locator(".combo-status").count()) === 0,
    "the chosen combination's start, its switch ended",
    { countedLoads: async () => (await page.getByText(/Loading \d+ of 0/).count()) > 0 },
  );
  assert.equal(met.countedLoads, undefined);
  await advanceUntil(shows(page.getByText("All models together", { exact: true })), "the chart for the chosen combination");
  await page.getByText("In use · Loaded", { exact: true }).waitFor();
  await noBanner();
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-environment.png") });
  // The checks follow: the strong model alone, on its one instance.
  await tab("Setup").click();
  await press(page.getByRole("button", { name: "Show all 11 checks" }), "all the checks");
  await advanceUntil(shows(page.getByText("1 instance ready", { exact: true })), "the checks of the strong model alone");
  await page.getByText("qwen/qwen3-coder-30b", { exact: true }).waitFor();
  assert.equal(await page.getByText("3 instances ready", { exact: true }).count(), 0);
  page.off("dialog", accept);
});

test("with the first-launch guide open, holds its run until the guide is closed, then plays it on", async () => {
  const other = await context.newPage();
  try {
    await other.goto(`${origin}/?demo&first-launch`);
    const guide = other.getByRole("dialog", { name: "Korvane guide" });
    await guide.waitFor();
    const otherBoard = other.getByRole("region", { name: "Run board" }).last();
    const otherStatuses = () => otherBoard.locator(".task-row .badge").allTextContents();
    const otherFeed = () => other.getByRole("complementary", { name: "Run detail" }).locator(".feed-line").count();
    const before = [await otherStatuses(), await otherFeed()];
    assert.deepEqual(before[0].map((status) => status.trim()), ["merged", "running", "running", "pending", "pending"]);
    for (let tick = 0; tick < 30; tick += 1) await other.clock.runFor(TICK_MS);
    assert.deepEqual([await otherStatuses(), await otherFeed()], before);
    await other.screenshot({ path: path.join(artifacts, "e2e-demo-first-launch.png") });
    // Its last step names the four backends the setup offers.
    await guide.getByRole("button", { name: "Step 4: GETTING STARTED" }).click();
    await guide.getByText("LM Studio, Ollama, llama.cpp or vLLM", { exact: false }).waitFor();
    await guide.getByRole("button", { name: "Close guide" }).click();
    let tick = 0;
    while ((await otherFeed()) === before[1] && tick < 10) {
      await other.clock.runFor(TICK_MS);
      tick += 1;
    }
    assert.ok((await otherFeed()) > before[1], "the run went on once the guide closed");
  } finally {
    await other.close();
  }
  // Without the flag there is no guide: the guide counts as seen in this profile, and in demo mode only the flag decides.
  const plain = await context.newPage();
  try {
    await plain.goto(`${origin}/?demo`);
    await plain.locator(".pill-demo").waitFor();
    assert.equal(await plain.getByRole("dialog", { name: "Korvane guide" }).count(), 0);
  } finally {
    await plain.close();
  }
});

test("a command the demo does not know fails with the demo's own sentence", async () => {
  const probePage = await context.newPage();
  try {
    await probePage.goto(`${origin}${PROBE}.html`);
    await probePage.waitForFunction(() => typeof window.demoCommand === "function");
    for (const command of ["fleet.calibration.start", "run.delete_metadata", "no.such.command"]) {
      const answer = probePage.evaluate((name) => window.demoCommand(name, {}), command);
      await probePage.clock.runFor(200);
      assert.deepEqual(await answer, { error: `Demo command not implemented: ${command}` });
    }
    // A command it knows is answered as on the page; a calibration names its
    // folder, though the demo measures nothing.
    const known = probePage.evaluate(() => window.demoCommand("app.ping", {}));
    await probePage.clock.runFor(200);
    assert.deepEqual((await known).data, { protocol: 1, version: "0.8.10", pid: 0, demo: true });
    const calibration = probePage.evaluate(() => window.demoCommand("calibration.start", { quick: true }));
    await probePage.clock.runFor(200);
    assert.equal(typeof (await calibration).data?.directory, "string");
  } finally {
    await probePage.close();
  }
});

test("left no process and no file behind, and asked nothing of anyone but its server", () => {
  const changed = [];
  const after = fileFacts(watched);
  for (const [file, facts] of after) if (filesBefore.get(file) !== facts) changed.push(file);
  for (const file of filesBefore.keys()) if (!after.has(file)) changed.push(file);
  assert.deepEqual(changed, []);
  // The browser's own processes come and go; none of them is anything else.
  const started = descendants().filter((entry) => !processesBefore.has(entry.pid));
  assert.deepEqual(started.filter((entry) => !/^(chrom|headless|cat)/i.test(entry.name)), []);
  assert.deepEqual(requests.filter((url) => !url.startsWith(`${origin}/`)), []);
  // The browser asks for the site's icon of its own accord; the page asks for nothing else.
  assert.ok(served.every((pathname) => ["/", "/favicon.ico"].includes(pathname) || pathname.startsWith("/assets/")), served.join(", "));
});
