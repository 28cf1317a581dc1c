// The Model combinations tab and its calibration panel in a real browser
// against the real core, the fake LM Studio and the fake `lms`, from an
// empty environment: a combination is built in the chooser, saved, loaded
// through its load plan and measured by the automatic quick calibration; a
// calibration runs from the panel and its chart is drawn from the report the
// core wrote; a stopped calibration shows nothing and a failed one its
// sentence, and the panel stays usable; the combination is unloaded and
// deleted.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { FakeWorld, artifacts, explainedStep } from "./fake-world.mjs";

const world = new FakeWorld("combinations");
const { registryFile } = world;

const PLANNER = "pub/planner-14b";
const HELPER = "pub/helper-7b";
const TINY = "pub/tiny-1b";
const NAME = "Planner and two helpers";

// Nothing loaded at the start; loads take long enough to be seen, and the
// models are small enough for the memory guard to let three instances in. The
// calibration's requests are answered with enough tokens to count as valid.
const script = {
  models: [
    { key: PLANNER, display_name: "Planner 14B", max_context_length: 131072, load_seconds: 1.5, size_bytes: 9e8, estimate_bytes: 1e9 },
    { key: HELPER, display_name: "Helper 7B", max_context_length: 65536, load_seconds: 1.5, size_bytes: 5e8, estimate_bytes: 6e8 },
    { key: TINY, display_name: "Tiny 1B", max_context_length: 8192 },
  ],
  loaded: [],
  capacity: { tokens_per_second: 20000, stream_tokens_per_second: 600, parallel: 4, ttft_seconds: 0.01, ttft_growth_seconds: 0 },
  chats: [{ match: "UNIQUE-", replies: [{ tokens: 200 }] }],
  default_reply: "warm",
};

let relay;
let page;

before(async () => {
  relay = await world.start({ serverScript: script });
  ({ page } = await world.launchBrowser());
});

after(() => world.close());

// On a failure the core's own account is the first thing to read.
const step = (what, action) => explainedStep(what, action, { relay, page, screenshot: "e2e-combinations-failure.png" });

const named = (name) => relay.commands.filter((command) => command.command === name);
const last = (name) => named(name).at(-1);
const answered = (command, what, timeoutMs = 60_000) => relay.waitFor(() => command && relay.responseTo(command), what, timeoutMs);
const notices = () =>
  relay.invocations.filter((call) => call.command === "plugin:notification|notify").map((call) => call.args.options?.body ?? "");
const chooser = () => page.getByRole("dialog", { name: "New model combination" });
const saved = () => page.getByRole("region", { name: "Saved combinations" });
const panel = () => page.getByRole("region", { name: "Calibration" });
const card = () => saved().getByRole("article", { name: `Use ${NAME}` });
const registry = () => JSON.parse(readFileSync(registryFile, "utf8"));

// Waits until the panel's overview shows `value` for `term`.
const figure = (term, value) =>
  panel().locator(".calibration-figure", { has: page.locator("dt", { hasText: term }) }).locator("dd", { hasText: value }).waitFor();

// Waits for the page's next finished calibration: its notice, and the
// panel back at rest. Returns the answer of the calibration it started.
async function calibrationFinished(noticesBefore) {
  await relay.waitFor(() => notices().length > noticesBefore, "the calibration's notice", 120_000);
  await panel().getByRole("button", { name: "Re-measure" }).and(page.locator(":enabled")).waitFor();
  return relay.responseTo(last("calibration.start"));
}

// The chart's columns as drawn: section name to [concurrency, requests per second].
const drawn = () =>
  page.locator(".throughput-slide").evaluateAll((slides) =>
    Object.fromEntries(
      slides.map((slide) => [
        slide.getAttribute("aria-label"),
        [...slide.querySelectorAll(".throughput-column")].map((column) => [
          Number(column.dataset.concurrency),
          Number(column.dataset.rps),
          Number.parseFloat(column.querySelector(".throughput-bar").style.height),
        ]),
      ]),
    ),
  );

// The same, from the report the core wrote.
function expectedChart(folder) {
  const report = JSON.parse(readFileSync(path.join(folder, "aggregate.json"), "utf8"));
  const rows = (levels) =>
    Object.entries(levels)
      .map(([level, row]) => [Number(level), row.requests_per_second])
      .sort((a, b) => a[0] - b[0]);
  const sections = { "All models together": rows(report.combined) };
  for (const [model, levels] of Object.entries(report.per_model)) sections[model] = rows(levels);
  const peak = Math.max(...Object.values(sections).flatMap((section) => section.map(([, rps]) => rps)));
  return Object.fromEntries(
    Object.entries(sections).map(([name, section]) => [
      name,
      section.map(([level, rps]) => [level, rps, Math.max(4, Math.round((rps / peak) * 100))]),
    ]),
  );
}

test("a combination is built in the chooser, saved, loaded through its plan and measured on its own", async () => {
  await step("opening the tab", async () => {
    await page.goto(relay.url);
    await page.locator(".statusbar").waitFor();
    await page.getByRole("button", { name: "Environment", exact: true }).click();
    await page.getByRole("tab", { name: "Model combinations" }).click();
    await saved().getByText("No combination saved yet. Choose models, then save the set you want to keep.").waitFor();
  });
  assert.equal(existsSync(registryFile), false);

  await saved().getByRole("button", { name: "New combination" }).click();
  const dialog = chooser();
  await dialog.getByText("Pick one Primary model, then any Helpers you want beside it.", { exact: false }).waitFor();
  const row = (key) => dialog.locator(`[data-model-key="${key}"]`);
  // Nothing chosen is nothing to save.
  await dialog.getByText("Pick a Primary model before saving this combination.").waitFor();
  await dialog.getByRole("textbox", { name: "Combination name" }).fill(NAME);
  assert.equal(await dialog.getByRole("button", { name: "Save combination" }).isDisabled(), true);
  // Too small a context can be neither added nor given instances.
  assert.match(await row(TINY).innerText(), /Context too small/);
  assert.equal(await dialog.getByRole("button", { name: `Use ${TINY} as Primary` }).isDisabled(), true);

  // A Helper alone has no planner: saving waits for one.
  await dialog.getByRole("button", { name: `Use ${HELPER} as Helper` }).click();
  await dialog.getByText("Assign one planner before this fleet can run.").waitFor();
  await dialog.getByRole("button", { name: "Auto-assign Planner" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Save combination" }).isDisabled(), true);
  await dialog.getByRole("button", { name: `Use ${PLANNER} as Primary` }).click();
  await dialog.getByText("Assign one planner before this fleet can run.").waitFor({ state: "detached" });
  await dialog.getByRole("button", { name: `One more instance of ${HELPER}` }).click();
  await dialog.getByRole("textbox", { name: "Combination name" }).fill(NAME);
  await row(PLANNER).getByText("Primary (Planner)").waitFor();
  await row(HELPER).getByText("2 will load").waitFor();
  await row(PLANNER).getByText("Will load").waitFor();
  assert.match(await row(PLANNER).innerText(), /131,072 ctx/);
  await page.screenshot({ path: path.join(artifacts, "e2e-combinations-editor.png") });

  const noticesBefore = notices().length;
  await dialog.getByRole("button", { name: "Save combination" }).click();
  await step("loading through the plan", async () => {
    const loading = saved().getByRole("status", { name: "Model load progress" });
    await loading.getByText("Loading 1 of 3 models").waitFor();
    await page.screenshot({ path: path.join(artifacts, "e2e-combinations-load-plan.png") });
    await loading.waitFor({ state: "detached", timeout: 60_000 });
  });

  // The fleet went first, then the combination, then one load per instance.
  const configure = last("fleet.configure");
  assert.equal(configure.payload.activate, false);
  assert.deepEqual(
    configure.payload.fleet.models.map((model) => [model.model, model.tier, model.roles, model.instances, model.context_length]),
    [
      [HELPER, "fast", ["worker"], 2, 65536],
      [PLANNER, "strong", ["planner", "worker", "reviewer"], 1, 65536],
    ],
  );
  assert.equal(relay.responseTo(last("fleet.combination.save")).ok, true);
  assert.deepEqual(
    named("model.load").map((command) => [command.payload.model, command.payload.context_length]),
    [
      [HELPER, 65536],
      [HELPER, 65536],
      [PLANNER, 65536],
    ],
  );
  const instances = (await world.server.state()).instances.map((instance) => [instance.model, instance.context_length]).sort();
  assert.deepEqual(instances, [
    [HELPER, 65536],
    [HELPER, 65536],
    [PLANNER, 65536],
  ]);
  const stored = registry();
  assert.equal(stored.combinations.length, 1);
  assert.equal(stored.combinations[0].name, NAME);
  assert.equal(stored.active_id, stored.combinations[0].id);

  // The set that loaded whole is measured at once, quickly, with no countdown.
  const answer = await step("measuring the saved set", () => calibrationFinished(noticesBefore));
  assert.equal(answer.ok, true, JSON.stringify(answer.error));
  assert.deepEqual(last("calibration.start").payload, { quick: true, max_agents: 8 });
  assert.equal(named("calibration.start").length, 1);
  assert.equal(notices().at(-1), "Quick calibration finished successfully.");
  await card().getByText("In use · Loaded").waitFor();
  await card().getByText("Measured", { exact: true }).waitFor();
  await page.getByRole("region", { name: "This combination" }).getByRole("heading", { name: `Capacity for ${NAME}` }).waitFor();
  await figure("Profile", "Current");
  await figure("Models measured", "2 of 2");
  await figure("Together", "Measured");
  assert.equal(await panel().getByRole("note").count(), 0);
  assert.equal(registry().combinations[0].capacity_profile?.measured_models?.length, 2);
  assert.deepEqual(await drawn(), expectedChart(answer.data.directory));
  await page.screenshot({ path: path.join(artifacts, "e2e-combinations-loaded.png"), fullPage: true });
});

test("a calibration runs from the panel and its chart is drawn from the report the core wrote", async () => {
  const noticesBefore = notices().length;
  await panel().getByRole("button", { name: "Full calibration" }).click();
  await step("following the running calibration", async () => {
    const running = panel().getByRole("status", { name: "Calibration progress" });
    await running.getByText("Calibration is running").waitFor();
    // The status line follows the core's samples.
    await page.waitForFunction(() => {
      const line = document.querySelector('[aria-label="Calibration progress"] .muted')?.textContent ?? "";
      return line !== "" && !line.startsWith("The current sample will stop safely");
    });
    assert.equal(await panel().getByRole("button", { name: "Re-measure" }).isDisabled(), true);
    await page.screenshot({ path: path.join(artifacts, "e2e-combinations-calibration-running.png"), fullPage: true });
  });
  const answer = await step("finishing the calibration", () => calibrationFinished(noticesBefore));
  assert.equal(answer.ok, true, JSON.stringify(answer.error));
  assert.deepEqual(last("calibration.start").payload, { quick: false, max_agents: 8 });
  assert.equal(notices().at(-1), "Full calibration finished successfully.");

  // The chart is the new report's: every column where the report puts it.
  await relay.waitFor(() => relay.responseTo(last("report.get") ?? {})?.ok, "the new report");
  await page.waitForFunction(
    (count) => document.querySelectorAll(".throughput-slide").length === count,
    3,
  );
  const expected = expectedChart(answer.data.directory);
  assert.deepEqual(Object.keys(expected), ["All models together", HELPER, PLANNER]);
  assert.deepEqual(await drawn(), expected);
  const charts = page.getByRole("region", { name: "Measured throughput" });
  await charts.getByText("1 / 3").waitFor();
  await charts.getByRole("button", { name: `Show ${PLANNER}` }).click();
  await charts.getByText("3 / 3").waitFor();
  await charts.getByRole("button", { name: "Previous measurement" }).click();
  await charts.getByText("2 / 3").waitFor();
  await charts.getByRole("button", { name: "Show All models together" }).click();
  await charts.getByText("1 / 3").waitFor();
  // The track has scrolled back to the first slide.
  await page.waitForFunction(() => document.querySelector(".throughput-track")?.scrollLeft === 0);
  await page.screenshot({ path: path.join(artifacts, "e2e-combinations-chart.png"), fullPage: true });
});

test("a stopped calibration shows nothing, a failed one its sentence, and the panel stays usable", async () => {
  const chartBefore = await drawn();
  const started = named("calibration.start").length;
  await panel().getByRole("button", { name: "Full calibration" }).click();
  await panel().getByRole("status", { name: "Calibration progress" }).waitFor();
  await relay.waitFor(() => named("calibration.start").length > started, "the calibration's start");
  await panel().getByRole("button", { name: "Stop calibration" }).click();
  const cancel = await relay.waitFor(() => last("command.cancel"), "the cancel");
  assert.equal(cancel.payload.request_id, last("calibration.start").id);
  await panel().getByRole("button", { name: "Re-measure" }).and(page.locator(":enabled")).waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  // The core kept the previous profile, so the chart stands as it was.
  await answered(last("calibration.start"), "the stopped calibration's answer");
  assert.deepEqual(await drawn(), chartBefore);

  // A server that stops under a calibration fails it with the core's sentence.
  await panel().getByRole("button", { name: "Re-measure" }).click();
  await panel().getByRole("status", { name: "Calibration progress" }).waitFor();
  const port = Number(new URL(world.server.url).port);
  await world.server.stop();
  const failed = await answered(last("calibration.start"), "the failed calibration's answer", 120_000);
  assert.equal(failed.ok, false);
  const banner = page.getByRole("alert");
  await banner.getByText(failed.error.message).waitFor();
  await panel().getByRole("button", { name: "Re-measure" }).and(page.locator(":enabled")).waitFor();
  assert.deepEqual(await drawn(), chartBefore);
  await page.screenshot({ path: path.join(artifacts, "e2e-combinations-calibration-failed.png"), fullPage: true });

  // With the server back (nothing loaded), the combination loads again from its card.
  await world.startServer(port);
  await banner.getByRole("button", { name: "Dismiss notification" }).click();
  await page.getByRole("button", { name: "Environment", exact: true }).click();
  await step("loading the combination again", async () => {
    await card().getByText("Selected · Not loaded").waitFor();
    await card().getByRole("button", { name: `Load ${NAME}` }).click();
    await card().getByText("In use · Loaded").waitFor({ timeout: 60_000 });
    // The set is the one measured before: its saved profile is current again.
    await figure("Profile", "Current");
    await panel().getByRole("button", { name: "Re-measure" }).and(page.locator(":enabled")).waitFor();
  });
  assert.deepEqual(
    named("model.load")
      .slice(-3)
      .map((command) => command.payload.model),
    [HELPER, HELPER, PLANNER],
  );
  assert.deepEqual(await drawn(), chartBefore);
});

test("the combination is unloaded and deleted", async () => {
  await card().getByRole("button", { name: `Unload ${NAME}` }).click();
  await card().getByText("Selected · Not loaded").waitFor();
  assert.equal(relay.responseTo(last("fleet.combination.unload")).data.unloaded.length, 3);
  assert.deepEqual((await world.server.state()).instances, []);

  await card().getByRole("button", { name: `Delete ${NAME}` }).click();
  await saved().getByText("No combination saved yet. Choose models, then save the set you want to keep.").waitFor();
  const confirm = [...relay.invocations].reverse().find((call) => call.command === "plugin:dialog|message");
  assert.equal(confirm.args.title, "Delete model combination");
  assert.equal(confirm.args.message, `Delete ${NAME}? Downloaded models and calibration files are not deleted.`);
  assert.deepEqual(registry().combinations, []);
  assert.equal(registry().active_id, null);
});

test("sent the core no command it does not have", () => {
  assert.deepEqual(relay.unsupported(), []);
});
