// The application frame in a real browser against the real core: boot, the
// title bar's drag region, opening a project through the folder picker, and
// the core stopping and coming back through "Reconnect". The core answers what
// it has grown to answer; where it still refuses a command the page must show
// the core's own text, so the checks hold at every stage of the core.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, repoRoot, startRelay } from "./relay.mjs";


const artifacts = process.env.KORVANE_ARTIFACTS ?? path.join(repoRoot, "artifacts");
const scratch = mkdtempSync(path.join(tmpdir(), "korvane-e2e-"));
const projectFolder = path.join(scratch, "patient-portal");
mkdirSync(projectFolder);
mkdirSync(path.join(scratch, "home"));
mkdirSync(artifacts, { recursive: true });

let relay;
let context;
let page;

before(async () => {
  relay = await startRelay({
    distDir: process.env.KORVANE_UI_DIST,
    coreBinary: process.env.KORVANE_CORE_BINARY,
    // The core keeps its recent projects and environment inside the scratch folder.
    env: { HOME: path.join(scratch, "home"), KORVANE_STATE_DIR: path.join(scratch, "state") },
  });
  ({ context, page } = await launchBrowser(path.join(scratch, "browser"), { viewport: { width: 1440, height: 900 } }));
});

after(async () => {
  await context?.close();
  await relay?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// The core's own failure texts for the commands it refused among those named.
function refusals(names) {
  const texts = [];
  for (const command of relay.commands) {
    if (!names.includes(command.command)) continue;
    const response = relay.responseTo(command);
    if (response && !response.ok) texts.push(response.error.message);
  }
  return texts;
}

const firstRefusal = (names) => refusals(names)[0] ?? null;

const bootCommands = ["app.ping", "projects.recent", "project.inspect"];

test("boots against the real core and shows the frame", async () => {
  await page.goto(relay.url);
  await page.locator(".statusbar").waitFor();
  await relay.waitFor(() => relay.responses.size >= 2, "the core's first answers");

  assert.deepEqual(relay.commandNames().slice(0, 3), ["app.ping", "command.approvals.list", "projects.recent"]);
  assert.deepEqual(
    relay.invocations.slice(0, 4).map((call) => call.command),
    ["plugin:event|listen", "plugin:event|listen", "plugin:event|listen", "start_core"],
  );
  assert.deepEqual(
    relay.invocations.slice(0, 3).map((call) => call.args.event),
    ["korvane://core-message", "korvane://core-exit", "korvane://close-requested"],
  );

  await assert.doesNotReject(page.getByText("Korvane v0.8.10").waitFor());
  await page.getByRole("button", { name: "Open project" }).waitFor();
  await page.getByRole("button", { name: "Settings" }).waitFor();

  const refusal = firstRefusal(bootCommands);
  const banner = page.getByRole("alert");
  if (refusal) {
    await page.getByText(refusal, { exact: true }).waitFor();
    await page.getByText("Core offline").waitFor();
  } else {
    await page.getByText("Core ready").waitFor();
    // With no project the boot ends in a refresh of the machine-wide
    // environment, whose failure the banner shows as the core wrote it.
    const refresh = ["doctor", "inference.config"];
    await relay.waitFor(
      () => refresh.every((name) => relay.commands.some((command) => command.command === name && relay.responseTo(command))),
      "the environment refresh's answers",
    );
    const refused = refusals(refresh);
    if (refused.length > 0) assert.ok(refused.includes(await banner.locator(".banner-text").innerText()));
    else assert.equal(await banner.count(), 0);

    // A missing agent is named, with the installation the core's repair
    // pass runs once the user approves it.
    const doctor = relay.responseTo(relay.commands.find((command) => command.command === "doctor"));
    if (doctor.ok && doctor.data.some((check) => check.name === "OpenCode" && check.level === "FAIL")) {
      await page.getByText("OpenCode worker is not installed yet.", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Open Setup Center" }).waitFor();
      await page.getByRole("button", { name: "Install OpenCode" }).waitFor();
    }
  }
  await page.screenshot({ path: path.join(artifacts, "e2e-frame.png") });
});

test("moves the window from the title bar's drag region", async () => {
  const before = relay.invocations.length;
  await page.locator("[data-drag-region]").click();
  await relay.waitFor(
    () => relay.invocations.slice(before).find((call) => call.command === "plugin:window|start_dragging"),
    "start_dragging",
  );
  const call = relay.invocations.slice(before).find((entry) => entry.command === "plugin:window|start_dragging");
  assert.deepEqual(call.args, { label: "main" });
});

test("opens the folder the picker answers", async () => {
  relay.folder = projectFolder;
  // The first test left a banner only for a command the core refused; it is
  // put away so that the answer below is the one alert. (Clicking a missing
  // button would wait out the whole time limit.)
  const dismiss = page.getByRole("button", { name: "Dismiss notification" });
  if ((await dismiss.count()) > 0) {
    await dismiss.click();
    await page.getByRole("alert").waitFor({ state: "detached" });
  }
  await page.getByRole("button", { name: "Open project" }).click();

  const inspect = await relay.waitFor(
    () => relay.commands.find((command) => command.command === "project.inspect" && command.payload.root === projectFolder),
    "project.inspect of the picked folder",
  );
  const picker = relay.invocations.find((call) => call.command === "plugin:dialog|open");
  assert.deepEqual(picker.args, { options: { directory: true, multiple: false, title: "Open a project folder" } });

  const response = await relay.waitFor(() => relay.responseTo(inspect), "the core's answer to project.inspect");
  if (response.ok) {
    await page.locator(".project-name", { hasText: "patient-portal" }).waitFor();
    // A folder that is not a repository opens with its set-up wizard; it is
    // put off here, the wizard's own test takes it through.
    const wizard = page.getByRole("dialog", { name: "Project setup" });
    await wizard.getByRole("button", { name: "Close for now" }).click();
    await wizard.waitFor({ state: "detached" });
  } else {
    await page.getByRole("alert").getByText(response.error.message, { exact: true }).waitFor();
  }
});

test("shows Reconnect after the core stops and restarts it", async () => {
  await relay.killCore();
  const banner = page.getByRole("alert");
  await banner
    .getByText("The Korvane core stopped. Reconnect to continue; durable run state remains on disk.", { exact: true })
    .waitFor();
  await page.getByText("Core offline").waitFor();

  await banner.getByRole("button", { name: "Reconnect" }).click();
  await relay.waitFor(() => relay.invocations.some((call) => call.command === "restart_core"), "restart_core");
  await page.getByText("Core ready").waitFor();
  assert.equal(relay.core.exited, false);
  assert.deepEqual(relay.invocations.find((call) => call.command === "restart_core").args, { demo: false });

  // The new core answers the page's next command.
  const sent = relay.commands.length;
  await page.getByRole("button", { name: "Open project" }).click();
  const next = await relay.waitFor(() => relay.commands.slice(sent).find((c) => c.command === "project.inspect"), "a command to the new core");
  await relay.waitFor(() => relay.responseTo(next), "the new core's answer");
  await page.screenshot({ path: path.join(artifacts, "e2e-reconnect.png") });
});

test("sent the core no command it does not have", () => {
  assert.deepEqual(relay.unsupported(), []);
});
