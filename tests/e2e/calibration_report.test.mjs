// The calibration report as a user opens it: the real core calibrates two
// models of the fake LM Studio server ("calibration.start"), and the
// report.html it writes is opened in Debian's chromium, checked for its
// throughput chart and kept as a screenshot in artifacts/.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { artifacts, fakeInference, fakeLms } from "./fake-world.mjs";
import { launchBrowser, repoRoot } from "./relay.mjs";

const coreBinary = process.env.KORVANE_CORE_BINARY ?? path.join(repoRoot, "build/korvane-core");
const scratch = mkdtempSync(path.join(tmpdir(), "korvane-report-"));
mkdirSync(artifacts, { recursive: true });

// Two loaded models whose instances serve two requests at once.
const script = {
  models: [{ key: "pub/coder-<7b>" }, { key: "pub/helper" }],
  loaded: [
    { model: "pub/coder-<7b>", identifier: "coder-1", parallel: 2 },
    { model: "pub/helper", identifier: "helper-1", parallel: 2 },
  ],
  capacity: { tokens_per_second: 1e7, stream_tokens_per_second: 1000, parallel: 2, ttft_seconds: 0.01, ttft_growth_seconds: 0 },
  chats: [{ match: "UNIQUE-", replies: [{ tokens: 48 }] }],
  default_reply: "warm",
};

function lines(stream, onLine) {
  readline.createInterface({ input: stream }).on("line", onLine);
}

let server;
let core;
let context;

before(async () => {
  const scriptFile = path.join(scratch, "script.json");
  writeFileSync(scriptFile, JSON.stringify(script));
  server = spawn(fakeInference, ["--flavor", "lmstudio", "--port", "0", "--script", scriptFile], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    server.once("exit", (code) => reject(new Error(`the fake inference server ended (${code})`)));
    lines(server.stdout, (line) => {
      const match = /^listening (\d+)$/.exec(line.trim());
      if (match) resolve(Number(match[1]));
    });
  });
  const url = `http://127.0.0.1:${port}`;
  const state = path.join(scratch, "state");
  mkdirSync(path.join(state, "environment"), { recursive: true });
  writeFileSync(
    path.join(state, "environment", "korvane.toml"),
    '[lmstudio]\ntelemetry_poll_seconds = 0.25\n\n[calibration]\nrepetitions = 1\n',
  );
  core = spawn(coreBinary, [], {
    stdio: ["pipe", "pipe", "inherit"],
    env: {
      ...process.env,
      HOME: path.join(scratch, "home"),
      KORVANE_STATE_DIR: state,
      KORVANE_LMS_EXECUTABLE: fakeLms,
      KORVANE_LMSTUDIO_BASE_URL: url,
      KORVANE_FAKE_INFERENCE_URL: url,
    },
  });
  core.answers = new Map();
  core.waiting = new Map();
  lines(core.stdout, (line) => {
    const message = JSON.parse(line);
    if (message.type !== "response") return;
    core.answers.set(message.id, message);
    core.waiting.get(message.id)?.(message);
  });
  ({ context } = await launchBrowser(path.join(scratch, "browser"), {
    viewport: { width: 1100, height: 1300 },
    colorScheme: "light",
  }));
});

after(async () => {
  await context?.close();
  core?.stdin.end();
  if (core && core.exitCode === null) await new Promise((resolve) => core.once("exit", resolve));
  server?.kill("SIGTERM");
  rmSync(scratch, { recursive: true, force: true });
});

function call(id, command, payload) {
  const answered = new Promise((resolve) => core.waiting.set(id, resolve));
  core.stdin.write(`${JSON.stringify({ id, command, payload })}\n`);
  return answered;
}

test("the calibration's report.html shows its throughput chart", async () => {
  const answer = await call("cal", "calibration.start", { quick: true, max_agents: 4 });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const folder = answer.data.directory;
  const aggregate = JSON.parse(readFileSync(path.join(folder, "aggregate.json"), "utf8"));

  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(pathToFileURL(path.join(folder, "report.html")).href);
  assert.equal(await page.title(), aggregate.calibration_id);
  assert.equal(await page.locator("h1").innerText(), "Korvane calibration");
  // One section per model, then the models together; the key's markup is
  // shown as text, not taken as markup.
  assert.deepEqual(await page.locator("h2").allInnerTexts(), ["pub/coder-<7b>", "pub/helper", "All models together"]);
  const levels = ["C=1", "C=2", "C=4"];
  const labels = await page.locator(".bar-line > span:first-child").allInnerTexts();
  assert.deepEqual(labels, [...levels, ...levels, ...levels]);

  // Bars are drawn, the widest fills its track, and exactly one line (the
  // recommended level of the combined phase) is highlighted.
  const widths = await page.locator(".bar").evaluateAll((bars) => bars.map((bar) => bar.getBoundingClientRect().width));
  assert.ok(widths.every((width) => width >= 2), widths.join(", "));
  // Each bar's track is the middle column of its own line, as the grid
  // resolved it (a highlighted line is padded, so its track is narrower).
  const filled = await page.locator(".bar-line").evaluateAll((lines) =>
    lines.map((line) => line.children[1].getBoundingClientRect().width / parseFloat(getComputedStyle(line).gridTemplateColumns.split(" ")[1])),
  );
  assert.ok(Math.abs(Math.max(...filled) - 1) < 0.005, filled.join(", "));
  const recommended = page.locator(".bar-line.recommended");
  assert.equal(await recommended.count(), 1);
  assert.equal(
    await recommended.locator("span").first().innerText(),
    `C=${aggregate.profile.recommended_starting_concurrency}`,
  );
  assert.equal(await recommended.evaluate((line) => getComputedStyle(line).backgroundColor), "rgb(255, 245, 204)");
  const rates = await page.locator(".bar-line > span:last-child").allInnerTexts();
  assert.ok(rates.every((rate) => /^\d+\.\d{3} req\/s$/.test(rate)), rates.join(", "));

  await page.screenshot({ path: path.join(artifacts, "calibration-report.png"), fullPage: true });
});
