// Demo mode: the built page from a plain static file server, in a browser
// with no shell and no core. It opens on the demo's world dated from the
// page's start, with its run going on from the first moment, plays the
// scripted runs on the page's own clock (the test moves that clock and reads
// the board, so nothing waits on real time), serves the run's controls, says
// so beside a control whose command it does not carry out, answers the views
// and dialogs from its own state, and leaves no process and no file behind.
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

// The page's clock is paused; the test moves it this much at a time, well
// under the script's step, so the board is read at every state it passes.
const TICK_MS = 105;
const MAX_TICKS = 2_000;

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
// name in `seen` is a condition checked at each tick on the way.
async function advanceUntil(condition, what, seen = {}) {
  const met = {};
  for (let tick = 0; tick < MAX_TICKS; tick += 1) {
    for (const [name, check] of Object.entries(seen)) if (!met[name] && (await check())) met[name] = tick;
    if (await condition()) return met;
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
const accept = (dialog) => void dialog.accept();

// Opens a task's inspector on one tab and returns its panel's text.
async function inspect(id, tab) {
  const inspector = page.getByRole("region", { name: "Worker inspector" });
  const title = await row(id).locator(".task-title").innerText();
  if ((await inspector.count()) === 0 || (await inspector.locator("h3").innerText()) !== title) await row(id).click();
  await inspector.getByRole("tab", { name: tab }).click();
  return (await inspector.getByRole("tabpanel").innerText()).trim();
}
const closeInspector = () => page.getByRole("region", { name: "Worker inspector" }).getByRole("button", { name: "Close inspector" }).click();

test("boots on the demo's world with its run going on from here, with no core, no shell and nothing but the page's own server", async () => {
  await page.goto(`${origin}/?demo`);
  await page.locator(".statusbar").waitFor();
  await page.getByText("Core ready").waitFor();
  await page.locator(".pill-demo", { hasText: "DEMO" }).waitFor();
  await page.locator(".project-name", { hasText: "patient-portal" }).first().waitFor();
  assert.equal(await page.locator(".boot-screen").count(), 0);

  // The run in progress, run from this page: Pause and Abort, no Resume run.
  await board().waitFor();
  assert.deepEqual(await Promise.all(TASKS.map(rowStatus)), ["merged", "running", "running", "blocked", "ready"]);
  assert.equal(await boardTitle(), "Running");
  assert.equal(await board().locator(".board-counts").innerText(), "1/5 merged · 2 active · 1 ready");
  await board().getByRole("button", { name: "Pause" }).waitFor();
  await board().getByRole("button", { name: "Abort" }).waitFor();
  assert.equal(await board().getByRole("button", { name: "Resume run" }).count(), 0);
  assert.equal(await rail().locator(".rail-state").innerText(), "Running");
  assert.equal(await page.locator(".work-mark").first().getAttribute("aria-label"), "running");
  // Its times are minutes before the page opened: the running tasks started two minutes ago.
  assert.deepEqual(await Promise.all(["foundation", "auth-api", "appointments"].map((id) => clock(id).innerText())), ["3m 30s", "2m 0s", "2m 0s"]);
  // What ended no longer counts as eligible for parallel work.
  assert.deepEqual(await waveHeads(), [
    "WAVE 1 1 task no dependencies · complete",
    "WAVE 2 2 tasks eligible for parallel work waits for wave 1 · starts follow current target · 2 running now",
    "WAVE 3 1 of 2 tasks eligible for parallel work waits for wave 2 · 1 blocked",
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

  // A running task's inspector says what is true of it now.
  const overview = await inspect("auth-api", "Overview");
  assert.ok(overview.includes("high complexity or risk; strong pool selected"), overview);
  assert.ok(!overview.includes("Routing happens when this task is admitted."), overview);
  const validation = await inspect("auth-api", "Validation");
  assert.ok(validation.startsWith("Validation pending"), validation);
  assert.ok(!validation.includes("1 passed"), validation);
  assert.equal(await inspect("auth-api", "Output"), "Attempt 1 is under way; its output shows here once it ends.");
  assert.equal(await inspect("auth-api", "Events"), "Attempt 1 · in progress");
  const changes = await inspect("auth-api", "Changes");
  assert.ok(changes.includes("korvane/task/auth-api") && !changes.includes("+213"), changes);
  await closeInspector();
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-booted.png") });

  assert.ok(requests.length > 0);
  assert.deepEqual(requests.filter((url) => !url.startsWith(`${origin}/`)), []);
});

test("plays the run on to its end live, its decisions joining the timeline, then a retry of what it left, and applies it with a commit of its own", async () => {
  const merged = async () => (await pastWork().innerText()).match(/(\d+)\/(\d+) tasks merged/)?.[0];
  assert.equal(await merged(), "5/9 tasks merged");
  const met = await advanceUntil(async () => (await boardTitle()) === "Run finished with tasks needing attention", "the run finished", {
    retrying: async () => (await rowStatus("auth-api")) === "retrying",
    raised: async () => (await target().innerText()) === "4",
  });
  assert.ok(met.retrying !== undefined, "auth-api was seen retrying");
  assert.ok(met.raised !== undefined && met.retrying < met.raised, "the target rose after auth-api's retry");
  assert.deepEqual(await Promise.all(TASKS.map(rowStatus)), ["merged", "merged", "merged", "blocked", "merged"]);
  const entries = await timeline();
  assert.equal(entries.length, 4);
  assert.match(entries.at(-1), /^\d\d:\d\d:\d\d 3 → 4 Queue depth fell and headroom is available\.$/);
  // The retried task's time counts both of its attempts.
  assert.match(await clock("auth-api").innerText(), /^2m \d+s$/);
  // The past work follows the run's end.
  await advanceUntil(async () => (await merged()) === "8/9 tasks merged", "the past work refreshed");

  await board().getByRole("button", { name: "Retry 1 unfinished task" }).click();
  await advanceUntil(async () => (await boardTitle()) === "All work merged", "the retry finished");
  assert.deepEqual(await Promise.all(TASKS.map(rowStatus)), TASKS.map(() => "merged"));
  await advanceUntil(async () => (await merged()) === "9/9 tasks merged", "the past work refreshed again");
  // A merged task's inspector shows its canned logs, its reviewer and its attempt.
  const output = (await inspect("docs", "Output")).split("\n");
  assert.deepEqual([output.length, output[2]], [3, "Focused tests passed."]);
  assert.ok(output[1].includes("Document the booking flow"), output[1]);
  assert.ok((await inspect("docs", "Validation")).includes("1 passed in 0.42s"));
  const overview = await inspect("docs", "Overview");
  assert.ok(overview.includes("korvane-qwen3-coder-30b-1") && overview.includes("Approved"), overview);
  await inspect("docs", "Changes");
  const inspector = page.getByRole("region", { name: "Worker inspector" });
  await inspector.getByText("+213").waitFor();
  await inspector.getByText("−48").waitFor();
  assert.equal(await inspector.getByText(/^Modified /).count(), 3);
  await closeInspector();

  await board().getByRole("button", { name: "Apply to Workspace" }).click();
  const applied = board().locator(".badge", { hasText: "Applied to main" });
  await advanceUntil(shows(applied), "the applied badge");
  const commit = (await applied.innerText()).split(" · ")[1];
  assert.match(commit, /^[0-9a-f]{8}$/);
  assert.notEqual(commit, "4f9c2a1d", "the earlier run's commit");
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-finished.png") });
});

test("a new run plays the plan as edited, its Pause holds admissions and its Abort ends it", async () => {
  page.on("dialog", accept);
  await page.getByRole("button", { name: "New plan" }).click();
  const start = page.getByRole("button", { name: "Start run" });
  await advanceUntil(shows(start), "the new plan's Start run");
  const title = page.getByRole("textbox", { name: "Task title" }).first();
  await title.fill("Set up the schema and its seed data");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await start.click();
  await advanceUntil(async () => (await rowStatus("foundation")) === "running", "the new run's first task running");
  assert.equal(await row("foundation").locator(".task-title").innerText(), "Set up the schema and its seed data");
  assert.deepEqual(await Promise.all(TASKS.map(rowStatus)), ["running", "pending", "pending", "pending", "pending"]);
  assert.equal(await boardTitle(), "Running");
  // Its own timeline: the decisions of the run before it are not its own.
  assert.deepEqual(await timeline(), []);

  // Paused, the task in flight goes on to its merge and no other starts.
  await board().getByRole("button", { name: "Pause" }).click();
  await advanceUntil(async () => (await rail().locator(".rail-state").innerText()) === "Admissions paused", "the paused rail");
  await advanceUntil(async () => (await rowStatus("foundation")) === "merged", "the task in flight merged");
  for (let tick = 0; tick < 20; tick += 1) await page.clock.runFor(TICK_MS);
  assert.deepEqual(await Promise.all(TASKS.map(rowStatus)), ["merged", "pending", "pending", "pending", "pending"]);
  await board().getByRole("button", { name: "Resume", exact: true }).click();
  await advanceUntil(async () => (await rowStatus("auth-api")) === "running", "admissions going on");
  await page.screenshot({ path: path.join(artifacts, "e2e-demo-running.png") });

  // Aborted (the browser's own confirm is accepted), the run ends at once.
  await board().getByRole("button", { name: "Abort" }).click();
  await advanceUntil(async () => (await boardTitle()) === "Run aborted", "the aborted run's end");
  assert.deepEqual(await Promise.all(TASKS.map(rowStatus)), ["merged", "failed", "failed", "failed", "failed"]);
  const statuses = await Promise.all(TASKS.map(rowStatus));
  for (let tick = 0; tick < 20; tick += 1) await page.clock.runFor(TICK_MS);
  assert.deepEqual(await Promise.all(TASKS.map(rowStatus)), statuses);
  assert.equal(await page.getByRole("alert").count(), 0);
  page.off("dialog", accept);
});

test("the settings and the project dialogs answer from the demo's state", async () => {
  // A preference saved for one project is the demo's, so the next project has it too.
  await page.getByRole("button", { name: "Settings" }).click();
  const onStop = page.getByRole("radiogroup", { name: "Stop models when a run is stopped" });
  await onStop.getByRole("radio", { name: "Unload models" }).click();
  await advanceUntil(async () => (await onStop.getByRole("radio", { name: "Unload models" }).getAttribute("aria-checked")) === "true", "the saved preference");

  // A new project goes to the demo's fixed parent folder.
  await page.getByRole("button", { name: "New project" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Choose parent folder" }).click();
  const parent = dialog.getByPlaceholder("Choose a parent folder");
  await advanceUntil(async () => (await parent.inputValue()) !== "", "the parent folder");
  assert.equal(await parent.inputValue(), "/home/demo/projects");
  await dialog.getByPlaceholder("patient-portal").fill("clinic");
  await dialog.getByRole("button", { name: "Create project" }).click();
  await advanceUntil(shows(page.locator(".project-name", { hasText: "clinic" })), "the new project in the sidebar");
  // A new project opens with its setup wizard, put off here.
  const wizard = page.getByRole("dialog", { name: "Project setup" });
  await advanceUntil(shows(wizard), "the new project's setup wizard");
  await wizard.getByRole("button", { name: "Close for now" }).click();
  await advanceUntil(async () => (await page.getByRole("dialog").count()) === 0, "the dialogs closed");
  await page.getByRole("button", { name: "Settings" }).click();
  await advanceUntil(
    async () => (await onStop.getByRole("radio", { name: "Unload models" }).getAttribute("aria-checked")) === "true",
    "the new project's preferences, shared with the demo project",
  );

  // "Open project" opens the demo project's folder.
  await page.getByRole("button", { name: "Open project" }).click();
  const composerProject = page.locator(".composer-project");
  await advanceUntil(async () => (await composerProject.count()) > 0 && (await composerProject.getAttribute("title")) === "/home/demo/projects/patient-portal", "the demo project opened again");
  await advanceUntil(async () => !(await page.locator(".statusbar").innerText()).includes("Checking"), "the demo project's refresh");
  await page.getByText("Core ready").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.equal(await page.getByRole("dialog").count(), 0);
});

test("every view of the environment answers from the demo's state, and what it cannot do says so", async () => {
  page.on("dialog", accept);
  const noBanner = async () => assert.equal(await page.getByRole("alert").count(), 0);
  await page.getByRole("button", { name: "Environment", exact: true }).click();
  const tab = (name) => page.getByRole("tab", { name, exact: true });
  const backend = () => page.locator(".statusbar .statusbar-item").last().innerText();
  // Clicks a button once the page offers it (an action in flight holds it back).
  const press = async (button, what) => {
    await advanceUntil(async () => (await shows(button)()) && (await button.isEnabled()), what);
    await button.click();
  };

  // Setup: the eleven checks, the verification, the server and the backend.
  await tab("Setup").click();
  await advanceUntil(shows(page.getByRole("button", { name: "Show all 11 checks" })), "the eleven checks");
  await press(page.getByRole("button", { name: "Verify setup" }), "Verify setup");
  await advanceUntil(shows(page.getByText("Setup is verified", { exact: true })), "the verification's end");
  assert.equal(await page.getByText("passed", { exact: true }).count(), 5);
  assert.equal(await backend(), "LM Studio · 2 models loaded · 3 instances");
  await press(page.getByRole("button", { name: "Stop server" }), "Stop server");
  await advanceUntil(shows(page.getByRole("button", { name: "Start server" })), "the server stopped");
  // The status bar follows the server down, and back up.
  await advanceUntil(async () => (await backend()) === "LM Studio · Not running", "the status bar reading the server stopped");
  await press(page.getByRole("button", { name: "Start server" }), "Start server");
  await advanceUntil(shows(page.getByRole("button", { name: "Stop server" })), "the server running again");
  await advanceUntil(async () => (await backend()) === "LM Studio · 2 models loaded · 3 instances", "the status bar reading the models again");
  await press(page.getByText("Ollama", { exact: true }).first(), "the Ollama choice");
  await advanceUntil(shows(page.getByRole("button", { name: "Show all 8 checks" })), "Ollama's checks");
  await press(page.getByText("LM Studio", { exact: true }).first(), "the LM Studio choice");
  await advanceUntil(shows(page.getByRole("button", { name: "Show all 11 checks" })), "LM Studio's checks again");
  await noBanner();

  // The model library: a download lands in the list, a delete takes one out.
  await tab("Model library").click();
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
  page.off("dialog", accept);
});

test("shows the first-launch guide only when the address asks for it", async () => {
  // The guide counts as seen in this profile; in demo mode only the flag decides.
  for (const [query, shown] of [["?demo", 0], ["?demo&first-launch", 1]]) {
    const other = await context.newPage();
    try {
      await other.goto(`${origin}/${query}`);
      await other.locator(".pill-demo").waitFor();
      assert.equal(await other.getByRole("dialog", { name: "Korvane guide" }).count(), shown, query);
    } finally {
      await other.close();
    }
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
