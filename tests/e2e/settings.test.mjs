// The settings page, the command palette, the shortcuts and the project
// dialogs in a real browser against the real core: the first-launch guide
// leads to a new project created as a git repository, a plain folder is made
// a repository from the set-up wizard, a folder already connected to its
// tools reaches the wizard's last step, every palette entry and shortcut does
// what it names, and the Git choice saved in settings decides what the next
// run's end does to the user's branch (two runs of the project's scripted
// agent against the fake LM Studio).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { FakeWorld, artifacts, git, makeProject, moduleTask } from "./fake-world.mjs";

const world = new FakeWorld("settings");
const { scratch } = world;
const parentFolder = path.join(scratch, "code");
const plainFolder = path.join(scratch, "notes");
const projectFolder = path.join(scratch, "modules");
const connectedFolder = path.join(scratch, "ledger");
const COMBINATION_ID = "c3d4e5f6a1b2";
mkdirSync(parentFolder);
mkdirSync(plainFolder);
writeFileSync(path.join(plainFolder, "todo.md"), "- write the notes\n");

const plan = (goal, id) => JSON.stringify({ goal, tasks: [moduleTask(id)] });
const GOALS = { alpha: "Create the alpha module", beta: "Create the beta module" };

// The planner plays one plan per run, in order.
const agentScript = {
  tasks: [
    { match: "You are planning work for Korvane", attempts: [{ stdout: [plan(GOALS.alpha, "alpha")] }, { stdout: [plan(GOALS.beta, "beta")] }] },
    { match: "Task: Create alpha", attempts: [{ write: { "src/alpha.txt": "alpha done" } }] },
    { match: "Task: Create beta", attempts: [{ write: { "src/beta.txt": "beta done" } }] },
  ],
  default: {},
};

let relay;
let context;
let page;

before(async () => {
  makeProject(projectFolder);
  relay = await world.start({ agentScript, combinationId: COMBINATION_ID });
  ({ context, page } = await world.launchBrowser({ firstLaunch: true }));
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: relay.url });
});

after(() => world.close());

const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });
const dialog = (name) => page.getByRole("dialog", { name });
const sent = (name) => relay.commands.filter((command) => command.command === name);
const lastSent = (name) => sent(name).at(-1);
const pickerTitles = () =>
  relay.invocations.filter((call) => call.command === "plugin:dialog|open").map((call) => call.args?.options?.title);
const press = (keys) => page.keyboard.press(keys);
const heading = (text) => page.getByRole("heading", { level: 1, name: text });
const sidebarProject = (name) => page.locator(".project-name", { hasText: name });

// The core's answer to the latest `name` sent.
function answerTo(name, timeoutMs = 30_000) {
  const command = lastSent(name);
  return relay.waitFor(() => command && relay.responseTo(command), `the answer to ${name}`, timeoutMs);
}

test("the guide leads to a new project, created as a git repository through the dialogs", async () => {
  await page.goto(relay.url);
  const guide = dialog("Korvane guide");
  const pages = [
    ["Build with local AI, without giving up control.", "Next: Model Fleet"],
    ["Assign specialized roles to local models.", "Next: Git Safety"],
    ["Every task runs in an isolated Git worktree.", "Next: Quick Start"],
    ["Start your first coding run.", null],
  ];
  for (const [index, [title, next]] of pages.entries()) {
    await guide.getByRole("heading", { name: title }).waitFor();
    await shot(`guide-page-${index + 1}`);
    if (next) await guide.getByRole("button", { name: next }).click();
  }
  await guide.getByRole("button", { name: "New project" }).click();
  await guide.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("korvane-first-launch-seen")), "1");

  const create = dialog("New project");
  const createButton = create.getByRole("button", { name: "Create project" });
  assert.equal(await createButton.isDisabled(), true);
  relay.folder = parentFolder;
  await create.getByRole("button", { name: "Choose parent folder" }).click();
  await page.waitForFunction((folder) => document.querySelector('input[placeholder="Choose a parent folder"]')?.value === folder, parentFolder);
  assert.equal(pickerTitles().at(-1), "Choose a parent folder");
  await create.getByPlaceholder("patient-portal").fill("patient-portal");
  await shot("new-project-dialog");
  await createButton.click();

  // The created project opens with its wizard.
  const wizard = dialog("Project setup");
  await wizard.getByRole("heading", { name: "Let’s get patient-portal ready" }).waitFor();
  assert.deepEqual(lastSent("project.create").payload, { parent: parentFolder, name: "patient-portal" });
  const created = path.join(parentFolder, "patient-portal");
  assert.equal(git(created, "rev-parse", "--is-inside-work-tree"), "true");
  assert.match(git(created, "log", "--oneline"), /\S/);
  await shot("wizard-step-0");
  await wizard.getByRole("button", { name: "Set up this project" }).click();
  await wizard.getByRole("heading", { name: "Git is ready" }).waitFor();
  await wizard.getByText("Step 1 of 3").waitFor();
  await wizard.getByRole("button", { name: "Continue" }).click();
  await wizard.getByText("Step 2 of 3").waitFor();
  await shot("wizard-step-2");
  await wizard.getByRole("button", { name: "Close for now" }).click();
  await wizard.waitFor({ state: "detached" });
  await sidebarProject("patient-portal").waitFor();
});

test("a folder that is not a git repository is initialised from the set-up wizard", async () => {
  relay.folder = plainFolder;
  await press("Control+O");
  const wizard = dialog("Project setup");
  await wizard.getByRole("heading", { name: "Let’s get notes ready" }).waitFor();
  assert.equal(pickerTitles().at(-1), "Open a project folder");
  await wizard.getByRole("button", { name: "Set up this project" }).click();
  await wizard.getByRole("heading", { name: "First, let’s protect your working tree" }).waitFor();
  await wizard.getByText("No Git repository was detected. Korvane can initialize one without deleting files.").waitFor();
  await shot("wizard-step-1");
  // The rail numbers the step as the head counts it.
  await wizard.getByText("Step 1 of 3").waitFor();
  assert.equal(await wizard.locator(".wizard-step.is-current .wizard-mark").innerText(), "1");
  await wizard.getByRole("button", { name: "Initialize Git safely" }).click();
  await wizard.getByRole("heading", { name: "Git is ready" }).waitFor();
  const answer = await answerTo("project.initialize_git", 60_000);
  assert.equal(answer.ok, true, JSON.stringify(answer.error));
  assert.equal(answer.data.is_git, true);
  assert.equal(git(plainFolder, "rev-parse", "--is-inside-work-tree"), "true");
  assert.match(git(plainFolder, "ls-files"), /todo\.md/);
  assert.equal(readFileSync(path.join(plainFolder, "todo.md"), "utf8"), "- write the notes\n");
  await wizard.getByText(/ · /).first().waitFor();
  await wizard.getByRole("button", { name: "Close for now" }).click();
  await wizard.waitFor({ state: "detached" });
});

test("a folder already connected to its tools ends the set-up wizard ready to work", async () => {
  // Configured for the agent and the server as the safe repairs write it,
  // but not yet a repository.
  mkdirSync(connectedFolder);
  writeFileSync(path.join(connectedFolder, "korvane.toml"), '[inference]\nbackend = "lmstudio"\n\n[lmstudio]\nmodel = "coder"\n');
  writeFileSync(
    path.join(connectedFolder, "opencode.json"),
    JSON.stringify({ provider: { lmstudio: { options: { baseURL: `${world.server.url}/v1` }, models: { coder: {} } } } }),
  );
  relay.folder = connectedFolder;
  await press("Control+O");
  const wizard = dialog("Project setup");
  await wizard.getByRole("heading", { name: "Let’s get ledger ready" }).waitFor();
  await wizard.getByRole("button", { name: "Set up this project" }).click();
  await wizard.getByRole("button", { name: "Initialize Git safely" }).click();
  await wizard.getByRole("heading", { name: "Git is ready" }).waitFor();
  await wizard.getByRole("button", { name: "Continue" }).click();
  // Connected already: the connection step gives way to the last one.
  await wizard.getByRole("heading", { name: "You’re ready to build" }).waitFor();
  await wizard.getByText("Step 3 of 3").waitFor();
  const facts = await wizard.locator(".close-facts div").evaluateAll((rows) => rows.map((row) => [...row.children].map((cell) => cell.textContent).join(" ")));
  assert.deepEqual(facts, ["Git safety Ready", "Connect tools Ready"]);
  await shot("wizard-step-3");
  await wizard.getByRole("button", { name: "Open project" }).click();
  await wizard.waitFor({ state: "detached" });
  await page.getByLabel("Development goal").waitFor();
  assert.equal(git(connectedFolder, "rev-parse", "--is-inside-work-tree"), "true");
});

test("every shortcut and palette entry does what it names", async () => {
  // A listener on the window runs after the page's own on the document, so it
  // sees whether each press still had its default action.
  await page.evaluate(() => {
    window.keyPresses = [];
    window.addEventListener("keydown", (event) =>
      window.keyPresses.push({ key: event.key, ctrl: event.ctrlKey, prevented: event.defaultPrevented }),
    );
  });
  // Ctrl+O opens the folder picker; the chosen folder opens as a project.
  relay.folder = projectFolder;
  await press("Control+O");
  await sidebarProject("modules").waitFor();
  await page.waitForFunction((id) => document.querySelector(".combination-select")?.value === id, COMBINATION_ID);

  // The texts name Ctrl, the platform's modifier here.
  assert.equal(await page.getByRole("button", { name: "Hide sidebar" }).getAttribute("title"), "Hide sidebar (Ctrl+B)");
  await page.locator(".titlebar-command kbd", { hasText: "Ctrl+K" }).waitFor();

  // Ctrl+B hides and shows the sidebar.
  await press("Control+B");
  await page.locator(".sidebar").waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Show sidebar" }).waitFor();
  await press("Control+B");
  await page.locator(".sidebar").waitFor();

  // Ctrl+, shows the settings, Ctrl+N the work page.
  await press("Control+Comma");
  await heading("Settings").waitFor();
  await press("Control+N");
  await page.getByLabel("Development goal").waitFor();

  const palette = dialog("Commands");
  const search = palette.getByRole("textbox", { name: "Search commands" });
  const open = async () => {
    await press("Control+K");
    await search.waitFor();
  };
  // Escape closes the palette.
  await open();
  assert.equal(await search.evaluate((field) => document.activeElement === field), true);
  const names = await palette.locator(".palette-entry > span").allTextContents();
  assert.deepEqual(names, ["New Run", "Open Project", "New Project", "Manage Projects", "Setup", "Models", "Verify setup", "Settings"]);
  await shot("command-palette");
  await press("Escape");
  await palette.waitFor({ state: "detached" });

  // A search keeps the matching entries; Enter chooses the first.
  await open();
  await search.fill("xyz");
  await palette.getByText("No matching command").waitFor();
  await search.fill("models");
  await palette.locator(".palette-entry").filter({ hasText: "Return" }).filter({ hasText: "Models" }).waitFor();
  await press("Enter");
  await palette.waitFor({ state: "detached" });
  await heading("Environment").waitFor();

  const choose = async (entry) => {
    await open();
    await palette.getByRole("button", { name: new RegExp(`^${entry}`) }).click();
    await palette.waitFor({ state: "detached" });
  };
  await choose("Settings");
  await heading("Settings").waitFor();
  await choose("Setup");
  await heading("Environment").waitFor();
  await choose("New Run");
  await page.getByLabel("Development goal").waitFor();

  await choose("Manage Projects");
  const projects = dialog("Projects");
  for (const name of ["modules", "notes", "patient-portal"]) await projects.locator(".recent-name", { hasText: name }).waitFor();
  await projects.locator(".recent-row", { hasText: "modules" }).getByText("Open", { exact: true }).waitFor();
  await shot("projects-dialog");
  await press("Escape");
  await projects.waitFor({ state: "detached" });

  await choose("New Project");
  await dialog("New project").waitFor();
  await press("Escape");
  await dialog("New project").waitFor({ state: "detached" });

  const picks = pickerTitles().length;
  relay.folder = null;
  await choose("Open Project");
  await relay.waitFor(() => pickerTitles().length === picks + 1, "the folder picker");
  assert.equal(pickerTitles().at(-1), "Open a project folder");
  assert.deepEqual(relay.unsupported(), []);

  // Every shortcut stopped the key's default action, the three Escapes too.
  const presses = await page.evaluate(() => window.keyPresses);
  const shortcuts = presses.filter(({ key, ctrl }) => key === "Escape" || (ctrl && key !== "Control"));
  assert.deepEqual(
    shortcuts.map(({ key }) => key.toLowerCase()),
    ["o", "b", "b", ",", "n", "k", "escape", "k", "k", "k", "k", "k", "escape", "k", "escape", "k"],
  );
  assert.deepEqual(shortcuts.filter(({ prevented }) => !prevented), []);
});

test("the Git choice saved in settings decides what the next run's end does", async () => {
  const showSettings = async () => {
    await page.getByRole("button", { name: "Settings" }).click();
    await heading("Settings").waitFor();
  };
  const gitChoice = () => page.getByRole("radiogroup", { name: "Completed run Git action" });
  const run = async (goal) => {
    await page.getByRole("button", { name: "New work" }).click();
    await page.getByLabel("Development goal").fill(goal);
    await page.getByRole("button", { name: "Generate plan" }).click();
    const planRegion = page.getByRole("region", { name: "Plan" });
    await planRegion.getByRole("heading", { name: "Plan · 1 task" }).waitFor({ timeout: 120_000 });
    const starts = sent("run.start").length;
    await planRegion.getByRole("button", { name: "Start run" }).click();
    await relay.waitFor(() => sent("run.start").length > starts, "the run's start");
    const finished = await answerTo("run.start", 180_000);
    assert.equal(finished.ok, true, JSON.stringify(finished.error));
    assert.deepEqual(Object.values(finished.data.tasks).map((task) => task.status), ["merged"]);
    return finished.data;
  };
  const head = () => git(projectFolder, "rev-parse", "main");

  // "No commit": the reviewed work stays on its branch; main does not move.
  await showSettings();
  await gitChoice().getByRole("radio", { name: "Local commit" }).waitFor();
  assert.equal(await gitChoice().getByRole("radio", { name: "Local commit" }).getAttribute("aria-checked"), "true");
  await gitChoice().getByRole("radio", { name: "No commit" }).click();
  const saved = await answerTo("project.preferences.update");
  assert.equal(saved.ok, true, JSON.stringify(saved.error));
  assert.deepEqual(lastSent("project.preferences.update").payload, { root: projectFolder, completion_action: "none" });
  assert.equal(saved.data.completion_action, "none");
  await shot("settings");
  const before = head();
  await run(GOALS.alpha);
  assert.equal(head(), before);
  assert.equal(existsSync(path.join(projectFolder, "src/alpha.txt")), false);

  // "Local commit": the next run lands as one commit on main.
  await showSettings();
  await gitChoice().getByRole("radio", { name: "No commit" }).waitFor();
  assert.equal(await gitChoice().getByRole("radio", { name: "No commit" }).getAttribute("aria-checked"), "true");
  await gitChoice().getByRole("radio", { name: "Local commit" }).click();
  assert.equal((await answerTo("project.preferences.update")).ok, true);
  const state = await run(GOALS.beta);
  assert.notEqual(head(), before);
  assert.equal(git(projectFolder, "rev-parse", "main~1"), before);
  assert.equal(state.applied_commit ?? head(), head());
  assert.equal(git(projectFolder, "show", "main:src/beta.txt"), "beta done");
  assert.match(git(projectFolder, "log", "-1", "--format=%s", "main"), /^korvane: /);

  // A save the core refuses puts the previous choice back and says why: a
  // file where the preferences' folder belongs cannot hold them.
  await showSettings();
  const folder = path.join(projectFolder, ".git", "korvane");
  const moved = path.join(scratch, "korvane-moved");
  execFileSync("mv", [folder, moved]);
  writeFileSync(folder, "not a folder\n");
  await gitChoice().getByRole("radio", { name: "Push origin" }).click();
  const refused = await answerTo("project.preferences.update");
  rmSync(folder);
  execFileSync("mv", [moved, folder]);
  assert.equal(refused.ok, false);
  await page.getByRole("alert").getByText(refused.error.message).waitFor();
  await page.waitForFunction(
    () => document.querySelector('[aria-label="Completed run Git action"] [aria-checked="true"]')?.textContent === "Local commit",
  );

  // Diagnostics go to the clipboard as indented JSON with the project.
  await page.getByRole("button", { name: "Copy diagnostics" }).click();
  await page.waitForFunction(async () => (await navigator.clipboard.readText()).includes('"project"'));
  const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
  assert.equal(copied.project, projectFolder);
  assert.equal(copied.connected, true);
  assert.ok(Array.isArray(copied.checks) && copied.checks.length > 0);
  assert.deepEqual(relay.unsupported(), []);
});

test("a build without the self-updater says so, and offers no update controls", async () => {
  await page.getByRole("button", { name: "Settings" }).click();
  await heading("Settings").waitFor();
  const updates = page.getByRole("region", { name: "Updates" });
  const asked = () => relay.invocations.filter((call) => call.command === "updater_configured").length;
  // The panel, once shown, asks the shell whether it has an updater.
  await updates.getByText("This build has no update feed, so it cannot check for or install updates.").waitFor();
  assert.ok(asked() >= 1);
  // No switch claims automatic updates, and no button offers a check.
  assert.equal(await updates.getByRole("button").count(), 0);
  assert.equal(await updates.getByRole("radiogroup").count(), 0);
  // The shell's updater itself is never called.
  assert.equal(relay.invocations.filter((call) => call.command.startsWith("plugin:updater|")).length, 0);
});
