// bench_ui: a run board of 300 tasks in headless Chromium. Prints the time to
// draw it when the user opens its work item on the drawn page, beside the same
// for a board of one task (what the page costs without the tasks), and the
// time to draw page and board together from nothing; then the time to apply
// one live update ("task.status_changed", then the "run.updated" that carries
// the new state). Each case runs in a fresh page; the first renders are
// drawn several times (see below).
//   node bench/ui/bench_ui.mjs
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, "../../desktop/ui");
const uiRequire = createRequire(path.join(ui, "package.json"));
const esbuild = uiRequire("esbuild");
const { chromium } = uiRequire("playwright-core");

const bundle = await esbuild.build({
  entryPoints: [path.join(here, "board.tsx")],
  bundle: true,
  write: false,
  format: "iife",
  jsx: "automatic",
  minify: true,
  nodePaths: [path.join(ui, "node_modules")],
  define: { "process.env.NODE_ENV": '"production"' },
  logLevel: "warning",
});
const script = bundle.outputFiles[0].text;
const css = await readFile(path.join(ui, "src/styles/app.css"), "utf8");

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
});
try {
  const measure = async (benchCase) => {
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    page.on("pageerror", (error) => console.error("page error:", error));
    await page.setContent(`<!doctype html><html><head><style>${css}</style></head><body><div id="root" style="height:100%"></div></body></html>`);
    await page.evaluate((value) => (window.benchCase = value), benchCase);
    await page.addScriptTag({ content: script });
    const result = await page.evaluate(() => window.benchResult);
    await page.close();
    return result;
  };
  const ms = (value) => `${value.toFixed(1)} ms`;
  // A busy machine stretches single draws many times over: each first
  // render is drawn five times, the rounds interleaved, and its median and
  // fastest printed. The board of 150 shows how the draw grows with the tasks.
  const ROUNDS = 5;
  const cases = {
    cold: { tasks: 300, drawnPage: false, events: 0 },
    floor: { tasks: 1, drawnPage: true, events: 0 },
    half: { tasks: 150, drawnPage: true, events: 0 },
    board: { tasks: 300, drawnPage: true, events: 0 },
  };
  const draws = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
  const rows = {};
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const [name, benchCase] of Object.entries(cases)) {
      const result = await measure(benchCase);
      draws[name].push(result.firstRender);
      rows[name] = result.rows;
    }
  }
  const middle = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const drawn = (name) => `${ms(middle(draws[name]))} median, ${ms(Math.min(...draws[name]))} fastest`;
  const events = await measure({ tasks: 300, drawnPage: true, events: 60 });
  console.log(`board of ${rows.board} tasks opened on the drawn page: first render ${drawn("board")} (aim: under 100 ms)`);
  console.log(`  the same with a board of ${rows.half} tasks: ${drawn("half")}; 300 over 150: ${(middle(draws.board) / middle(draws.half)).toFixed(2)}`);
  console.log(`  the same with a board of ${rows.floor} task: ${drawn("floor")}`);
  console.log(`  page and board of ${rows.cold} tasks drawn from nothing: ${drawn("cold")}`);
  console.log(`task.status_changed: median ${ms(events.statusMedian)}, max ${ms(events.statusMax)} (60 events; aim: under 16 ms)`);
  console.log(`run.updated with one task changed: median ${ms(events.stateMedian)}, max ${ms(events.stateMax)} (60 events; aim: under 16 ms)`);
} finally {
  await browser.close();
}
