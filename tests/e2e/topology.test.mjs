// The fleet's measurements and the runs that start where the window says, in
// a real browser against the real core, the project's scripted agent and the
// fake LM Studio: a combination made in the window is measured on its own and
// its card says where a run starts; the doctor's "Fleet profile" remedy leads
// to the calibration panel, whose "Fleet calibration" measures the project's
// layouts, checks them with the coding agent through the whole chain, and
// shows its progress and the layout it chose; the composer says the card's
// start, and the run is created with it and starts there; retyping
// "Maximum agents" keeps the start the options show.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { FakeWorld, explainedStep, git, makeCombination, makeProject, moduleTask, screenshot } from "./fake-world.mjs";

const world = new FakeWorld("topology");
const projectFolder = path.join(world.scratch, "modules");
const alphaGate = path.join(world.scratch, "alpha-gate");
const NAME = "Local coder";
const GOAL = "Create the alpha module";
const NEXT_GOAL = "Create the beta module";

const PAGE = '<!DOCTYPE html>\n<html lang="en">\n<head><title>Hello</title></head>\n<body><h1>Hello World</h1></body>\n</html>\n';
const LINKED =
  '<!DOCTYPE html>\n<html lang="en">\n<head><title>Hello</title><link rel="stylesheet" href="styles.css"></head>\n' +
  "<body><main><h1>Hello World</h1></main></body>\n</html>\n";
const plans = (goal, id) => ({ match: goal, attempts: [{ stdout: [JSON.stringify({ goal, tasks: [moduleTask(id)] })] }] });

// The verification's fixture tasks, the run's tasks (alpha holds its run
// open until the test opens its gate) and the planner's answers; the task
// rules come first, since a worker's prompt also carries the goal.
const agentScript = {
  tasks: [
    { match: "Task: Create the Hello World page\n", attempts: [{ write: { "index.html": PAGE } }] },
    { match: "Task: Create minimal page styles\n", attempts: [{ write: { "styles.css": "body { font-family: system-ui; }\n" } }] },
    { match: "Task: Connect and verify the page\n", attempts: [{ write: { "index.html": LINKED } }] },
    { match: "Task: Create alpha\n", attempts: [{ write: { "src/alpha.txt": "alpha done" }, wait_for: alphaGate }] },
    { match: "Task: Create beta\n", attempts: [{ write: { "src/beta.txt": "beta done" } }] },
    plans(GOAL, "alpha"),
    plans(NEXT_GOAL, "beta"),
  ],
  default: {},
};

// One model, fast, that serves four at once; the calibrations' requests are
// answered with enough tokens to be timed, and the verification's direct
// request with its marker.
const serverScript = {
  models: [{ key: "coder" }],
  loaded: [{ model: "coder", identifier: "coder", parallel: 4 }],
  capacity: { tokens_per_second: 4000, stream_tokens_per_second: 2000, parallel: 4, ttft_seconds: 0.01 },
  chats: [
    { match: "read-only code reviewer", replies: [JSON.stringify({ approved: true, reason: "It does what the task asks.", findings: [] })] },
    { match: "Reply with exactly KORVANE_DIRECT_OK", replies: ["KORVANE_DIRECT_OK"] },
    { match: "Korvane fleet calibration", replies: [{ tokens: 32 }] },
    { match: "UNIQUE-", replies: [{ tokens: 64 }] },
  ],
  default_reply: "Done.",
};

let relay;
let page;

before(async () => {
  // At most two agents: the fleet's layouts are its one instance with one
  // worker and with two.
  makeProject(projectFolder, ["true"]);
  const toml = path.join(projectFolder, "korvane.toml");
  writeFileSync(toml, readFileSync(toml, "utf8").replace("[worker]\n", "[worker]\nmax_agents = 2\n"));
  git(projectFolder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-am", "At most two agents");
  relay = await world.start({ serverScript, agentScript });
  relay.folder = projectFolder;
  ({ page } = await world.launchBrowser());
});

after(async () => {
  writeFileSync(alphaGate, "open\n");
  await world.close();
});

const step = (what, action) => explainedStep(what, action, { relay, page, screenshot: "e2e-topology-failure.png" });
const named = (name) => relay.commands.filter((command) => command.command === name);
const last = (name) => named(name).at(-1);
const answered = (command, what, timeoutMs = 60_000) => relay.waitFor(() => command && relay.responseTo(command), what, timeoutMs);
const notified = (body) =>
  relay.invocations.some((call) => call.command === "plugin:notification|notify" && call.args.options?.body === body);
const panel = () => page.getByRole("region", { name: "Calibration" });
const card = () => page.getByRole("region", { name: "Saved combinations" }).getByRole("article", { name: `Use ${NAME}` });
const options = () => page.getByRole("dialog", { name: "Run options" });
const rail = () => page.getByRole("complementary", { name: "Run detail" });
const fleetProfile = () => {
  const checks = relay.responseTo(last("doctor"))?.data ?? [];
  return checks.find((check) => check.name === "Fleet profile");
};

let measuredStart;

test("a saved combination is measured and its card says where a run starts", async () => {
  await step("opening the project", async () => {
    await page.goto(relay.url);
    await page.locator(".statusbar").waitFor();
    await page.getByRole("button", { name: "Open project" }).click();
    await page.locator(".project-name", { hasText: "modules" }).waitFor();
  });
  await step("making the combination", async () => {
    await page.getByLabel("Model combination").selectOption("__configure-models__");
    await page.getByRole("tab", { name: "Model combinations", selected: true }).waitFor();
    await makeCombination(page, relay, "coder", NAME);
  });
  await card().getByText("Measured", { exact: true }).waitFor();
  const starts = await card().getByText(/^Starts at \d+$/).innerText();
  measuredStart = Number(/\d+/.exec(starts)[0]);
  const listed = relay.responseTo(last("fleet.status")).data.combinations.find((combination) => combination.name === NAME);
  assert.equal(listed.recommended_starting_concurrency, measuredStart);
  // The server serves four at once: the measurement starts above the
  // unmeasured default of one.
  assert.ok(measuredStart > 1 && measuredStart <= 4, starts);
});

test("the doctor's remedy leads to the fleet calibration, which checks each layout with the agent and shows what it chose", async () => {
  // The remedy names the place as the window names it.
  await relay.waitFor(() => fleetProfile(), "the doctor's fleet checks");
  const before = fleetProfile();
  assert.deepEqual([before.level, before.detail], ["WARN", "not measured yet"]);
  const place = /Run Fleet calibration in Environment -> (.+?) after/.exec(before.remedy)?.[1];
  assert.equal(place, "Model combinations");
  await page.getByRole("tab", { name: "Setup" }).click();
  await page.getByRole("tab", { name: place }).click();
  const layout = panel().getByRole("region", { name: "Fleet layout" });
  await layout.getByText("Fleet layout: not measured yet").waitFor();

  // Every text the running calibration's status line shows, as it changes.
  await page.evaluate(() => {
    window.statusLines = [];
    new MutationObserver(() => {
      const text = document.querySelector('[aria-label="Calibration progress"] .muted')?.textContent;
      if (text && window.statusLines.at(-1) !== text) window.statusLines.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await layout.getByRole("button", { name: "Fleet calibration" }).click();
  const started = await relay.waitFor(() => last("fleet.calibration.start"), "the fleet calibration's start");
  assert.deepEqual(started.payload, { root: projectFolder });
  await step("following the fleet calibration", async () => {
    const running = panel().getByRole("status", { name: "Calibration progress" });
    await running.getByText("Calibration is running").waitFor();
    assert.equal(await layout.getByRole("button", { name: "Fleet calibration" }).isDisabled(), true);
    // An agent check runs the whole chain, which says each of its steps.
    await running.locator(".muted").getByText(/^single-1x-w[12] · /).waitFor({ timeout: 120_000 });
    await screenshot(page, "e2e-topology-calibration-running.png", { fullPage: true });
  });
  const answer = await step("finishing the fleet calibration", () => answered(started, "the fleet calibration's answer", 300_000));
  assert.equal(answer.ok, true, JSON.stringify(answer.error));
  await relay.waitFor(() => notified("Fleet calibration finished successfully."), "the fleet calibration's notice");
  // The status line followed the core: the measurements, then each layout's
  // agent check and how it ended.
  const lines = await page.evaluate(() => window.statusLines);
  assert.ok(lines.some((line) => /^Measuring single-1x-w[12] \(\d\/6\)$/.test(line)), lines.join("\n"));
  for (const id of ["single-1x-w1", "single-1x-w2"]) {
    assert.ok(lines.some((line) => /^Checking (\S+) with the coding agent \([12]\/2\)$/.test(line) && line.includes(id)), lines.join("\n"));
    assert.ok(lines.includes(`${id} passed the agent check.`), lines.join("\n"));
  }

  // Every layout was checked and passed; the choice rests on the checks.
  const profile = JSON.parse(readFileSync(path.join(projectFolder, ".korvane", "fleet.json"), "utf8"));
  assert.deepEqual(
    profile.tested_topologies.map((result) => [result.candidate.id, result.pass_rate, result.candidate.feasibility_reason]).sort(),
    [
      ["single-1x-w1", 1, "within configured bounds; agent retries=0"],
      ["single-1x-w2", 1, "within configured bounds; agent retries=0"],
    ],
  );
  assert.doesNotMatch(profile.selection_reason, /provisionally/);
  const chosen = profile.recommended_topology;
  const workers = chosen.total_workers === 1 ? "1 worker" : `${chosen.total_workers} workers`;
  await layout.getByText(`Fleet layout: ${chosen.id} · 1 instance · ${workers}`).waitFor();
  await layout.getByText(profile.selection_reason).waitFor();
  await relay.waitFor(() => fleetProfile()?.level === "PASS", "the doctor's verdict on the new profile");
  assert.equal(fleetProfile().detail, "calibrated and current");
  await screenshot(page, "e2e-topology-calibrated.png", { fullPage: true });
});

test("the composer says the card's start, and the run is created with it and starts there", async () => {
  await page.locator(".project-open", { hasText: "modules" }).click();
  await page.locator(".composer .chip").click();
  // The project allows two agents; at eight the run is held to nothing but the measurement.
  await options().getByText("Adaptive runs begin at 2 and still rise or fall with measured local pressure, never above 2.").waitFor();
  await options().getByLabel("Maximum agents").fill("8");
  await options()
    .getByText(`Adaptive runs begin at ${measuredStart} and still rise or fall with measured local pressure, never above 8.`)
    .waitFor();
  await page.locator(".composer .chip").click();
  await options().waitFor({ state: "detached" });

  await page.getByLabel("Development goal").fill(GOAL);
  await page.getByRole("button", { name: "Generate plan" }).click();
  const plan = page.getByRole("region", { name: "Plan" });
  await plan.getByRole("heading", { name: "Plan · 1 task" }).waitFor({ timeout: 120_000 });
  await plan.getByRole("button", { name: "Start run" }).click();
  const created = await step("creating the run", () => answered(last("run.create"), "run.create"));
  assert.equal(created.ok, true, JSON.stringify(created.error));
  assert.deepEqual([last("run.create").payload.mode, last("run.create").payload.max_agents, last("run.create").payload.concurrency], [
    "adaptive",
    8,
    measuredStart,
  ]);
  assert.equal(created.data.starting_concurrency, measuredStart);
  assert.equal(created.data.target_concurrency, measuredStart);
  // While its one task holds the run open, the board shows the same start.
  await rail().locator(".gauge-numbers div", { hasText: "Current parallel target" }).locator("dd", { hasText: String(measuredStart) }).waitFor();
  const stored = JSON.parse(readFileSync(path.join(projectFolder, ".korvane", "runs", created.data.run_id, "state.json"), "utf8"));
  assert.equal(stored.starting_concurrency, measuredStart);
  writeFileSync(alphaGate, "open\n");
  const finished = await step("finishing the run", () => answered(last("run.start"), "the run's end", 180_000));
  assert.equal(finished.ok, true, JSON.stringify(finished.error));
});

test("retyping Maximum agents keeps the start the options show", async () => {
  await page.locator(".composer .chip").click();
  await options().getByLabel("Start with").fill("2");
  // "8" becomes "12" one key at a time, through "1".
  const limit = options().getByLabel("Maximum agents");
  await limit.click();
  await limit.press("Control+a");
  await limit.pressSequentially("12");
  await options().getByText("Adaptive runs begin at 2 and still rise or fall with measured local pressure, never above 12.").waitFor();
  await page.locator(".composer .chip").click();
  await options().waitFor({ state: "detached" });

  await page.getByLabel("Development goal").fill(NEXT_GOAL);
  await page.getByRole("button", { name: "Plan next change" }).click();
  const plan = page.getByRole("region", { name: "Plan" });
  await plan.getByRole("heading", { name: "Plan · 1 task" }).waitFor({ timeout: 120_000 });
  const before = named("run.create").length;
  await plan.getByRole("button", { name: "Start run" }).click();
  await relay.waitFor(() => named("run.create").length > before, "the second run.create");
  const created = await answered(last("run.create"), "the second run.create's answer");
  assert.equal(created.ok, true, JSON.stringify(created.error));
  assert.deepEqual([last("run.create").payload.max_agents, last("run.create").payload.concurrency], [12, 2]);
  assert.equal(created.data.starting_concurrency, 2);
  const finished = await answered(last("run.start"), "the second run's end", 180_000);
  assert.equal(finished.ok, true, JSON.stringify(finished.error));
});

test("sent the core no command it does not have", () => {
  assert.deepEqual(relay.unsupported(), []);
});
