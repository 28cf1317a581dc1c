// bench_ui: a run board of 300 tasks in headless Chromium. Prints the time to
// draw it when the user opens its work item in the drawn window, beside the
// same for a board of one task (what the page costs without the tasks), and
// the time to draw window and board together from nothing; then the time to
// apply one live update ("task.status_changed", then the "run.updated" that
// carries the new state). Each case runs in a fresh page; the first renders
// are drawn several times (see below). The opened board's time is printed
// twice: as the page saw it, and as the CPU time of the page's main thread
// (from a trace), which a busy machine stretches far less, parted into the
// compiling of code run for the first time, style, layout, garbage
// collection and the rest of the script. The same traces show the first
// frame painted after that task: when it was painted, and the thread time
// the frame took after the task (what the page leaves to the frame, such as
// the style and layout of rows in blocks the browser lays out lazily, is
// part of the reader's wait though not of the task).
//
// The opened board is timed from the task that opens it, once the garbage of
// building the page state has been collected: without that, the collection
// of objects the board never made fell inside the draw. That measure is
// still printed, as "the collection of the page state's garbage included",
// beside a board opened a second time (code compiled, fonts set up), which
// shows how much of the first draw is the page's first use of its code, and
// beside a board opened where only the conversation view was drawn before,
// as this bench once measured: the window's frame had not yet used the font
// weights that the board shares with it.
//   node bench/ui/bench_ui.mjs
import { createRequire } from "node:module";
import os from "node:os";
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
  // The stylesheets are bundled beside the script, as the page's build does
  // (in memory: the output folder only names the outputs).
  outdir: path.join(here, "out"),
  nodePaths: [path.join(ui, "node_modules")],
  define: { "process.env.NODE_ENV": '"production"' },
  logLevel: "warning",
});
const bundled = (extension) => bundle.outputFiles.filter((file) => file.path.endsWith(extension)).map((file) => file.text).join("\n");
const script = bundled(".js");
const css = bundled(".css");
// Figures from a busy machine read differently: the load is printed beside them.
const load = () => os.loadavg().map((value) => value.toFixed(1)).join(" ");
const startLoad = load();

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--js-flags=--expose-gc"],
});
try {
  const measure = async (benchCase, { traced = false } = {}) => {
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    page.on("pageerror", (error) => console.error("page error:", error));
    await page.setContent(`<!doctype html><html><head><style>${css}</style></head><body><div id="root" style="height:100%"></div></body></html>`);
    await page.evaluate((value) => (window.benchCase = value), benchCase);
    if (traced) await browser.startTracing(page, { categories: ["devtools.timeline", "blink.user_timing", "v8", "disabled-by-default-v8.compile"] });
    await page.addScriptTag({ content: script });
    const result = await page.evaluate(() => window.benchResult);
    if (traced) result.openCpu = openCpuMs(JSON.parse((await browser.stopTracing()).toString()).traceEvents);
    await page.close();
    return result;
  };
  // The thread time of the timer task that holds the "board-open" mark, whole
  // and by part.
  const PARTS = { compile: ["V8.CompileCode"], style: ["UpdateLayoutTree"], layout: ["Layout"], gc: ["MinorGC", "MajorGC"] };
  const openCpuMs = (events) => {
    const mark = events.find((event) => event.name === "board-open");
    const task = mark && events.find((event) => event.name === "TimerFire" && event.ph === "X" && event.tid === mark.tid && event.ts <= mark.ts && mark.ts <= event.ts + event.dur);
    if (task?.tdur === undefined) return { total: Number.NaN };
    const inside = events.filter((event) => event.ph === "X" && event.tid === task.tid && event.ts >= task.ts && event.ts + (event.dur ?? 0) <= task.ts + task.dur);
    const parts = Object.fromEntries(
      Object.entries(PARTS).map(([part, names]) => [part, inside.filter((event) => names.includes(event.name)).reduce((sum, event) => sum + (event.tdur ?? 0) / 1000, 0)]),
    );
    const total = task.tdur / 1000;
    return { total, ...parts, script: total - Object.values(parts).reduce((sum, value) => sum + value, 0), frame: frameMs(events, task) };
  };
  // The first frame painted after that task (its layers handed to the
  // compositor): its time from the start of the task, as the reader waits
  // for it, and the thread time spent after the task until then, by part:
  // what the page left to the frame is part of the wait.
  const FRAME_PARTS = { style: ["UpdateLayoutTree"], layout: ["Layout"], paint: ["PrePaint", "Paint", "Layerize"] };
  const frameMs = (events, task) => {
    const end = task.ts + task.dur;
    const after = events.filter((event) => event.ph === "X" && event.tid === task.tid && event.ts >= end).sort((a, b) => a.ts - b.ts);
    const layers = after.find((event) => event.name === "Layerize");
    if (!layers) return { shown: Number.NaN, total: Number.NaN };
    const inside = after.filter((event) => event.ts + (event.dur ?? 0) <= layers.ts + layers.dur);
    // Events nest (a paint holds the paint of each layer): only the outermost count.
    const outermost = (events) => {
      let sum = 0;
      let reached = 0;
      for (const event of events) {
        if (event.ts < reached) continue;
        sum += (event.tdur ?? 0) / 1000;
        reached = event.ts + (event.dur ?? 0);
      }
      return sum;
    };
    const parts = Object.fromEntries(Object.entries(FRAME_PARTS).map(([part, names]) => [part, outermost(inside.filter((event) => names.includes(event.name)))]));
    return { shown: (layers.ts + layers.dur - task.ts) / 1000, total: outermost(inside), ...parts };
  };
  const ms = (value) => `${value.toFixed(1)} ms`;
  // A busy machine stretches single draws many times over: each first
  // render is drawn nine times, the rounds interleaved, and its median and
  // fastest printed. The board of 150 shows how the draw grows with the tasks.
  const ROUNDS = 9;
  const cases = {
    cold: { tasks: 300, drawnPage: false, events: 0 },
    floor: { tasks: 1, drawnPage: true, events: 0, settled: true, framed: true },
    half: { tasks: 150, drawnPage: true, events: 0, settled: true },
    board: { tasks: 300, drawnPage: true, events: 0, settled: true, framed: true },
    unsettled: { tasks: 300, drawnPage: true, events: 0 },
    reopened: { tasks: 300, drawnPage: true, events: 0, settled: true, reopened: true },
    conversation: { tasks: 300, drawnPage: true, events: 0, settled: true, conversationOnly: true },
  };
  const draws = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
  const cpu = { floor: [], board: [] };
  const rows = {};
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const [name, benchCase] of Object.entries(cases)) {
      const result = await measure(benchCase);
      draws[name].push(result.firstRender);
      rows[name] = result.rows;
    }
    for (const name of Object.keys(cpu)) cpu[name].push((await measure(cases[name], { traced: true })).openCpu);
  }
  // The middle value by `key`, a figure or a trace by its total.
  const medianBy = (values, key) => [...values].sort((a, b) => key(a) - key(b))[Math.floor(values.length / 2)];
  const middle = (values) => medianBy(values, (value) => value);
  const drawn = (name) => `${ms(middle(draws[name]))} median, ${ms(Math.min(...draws[name]))} fastest`;
  // The CPU time's median trace, parted.
  const parted = ({ total, ...parts }) => `${ms(total)} median (${Object.entries(parts).map(([part, value]) => `${part} ${value.toFixed(1)}`).join(", ")})`;
  const byTotal = ({ total }) => total;
  const cpuOf = (name) => {
    const { frame, ...open } = medianBy(cpu[name], byTotal);
    return parted(open);
  };
  const framesOf = (name) => cpu[name].map(({ frame }) => frame);
  const shownOf = (name) => `${ms(middle(framesOf(name).map(({ shown }) => shown)))} median`;
  const frameCpuOf = (name) => {
    const { shown, ...frame } = medianBy(framesOf(name), byTotal);
    return parted(frame);
  };
  const events = await measure({ tasks: 300, drawnPage: true, events: 60 });
  const shown = (name) => `${rows[name]} of ${cases[name].tasks} rows drawn`;
  console.log(`load average: ${startLoad} at the start, ${load()} at the end, on ${os.cpus().length} cores`);
  console.log(`board of ${cases.board.tasks} tasks opened in the drawn window: first render ${drawn("board")} (aim: under 100 ms; ${shown("board")})`);
  console.log(`  its main thread's CPU time: ${cpuOf("board")}`);
  console.log(`  its main thread's CPU time with a board of ${cases.floor.tasks} task: ${cpuOf("floor")}`);
  console.log(`  its first frame painted, from the opening task's start (traced): ${shownOf("board")}; with a board of ${cases.floor.tasks} task: ${shownOf("floor")}`);
  console.log(`  that frame's CPU time after the opening task: ${frameCpuOf("board")}; with a board of ${cases.floor.tasks} task: ${frameCpuOf("floor")}`);
  console.log(`  the same with a board of ${cases.half.tasks} tasks: ${drawn("half")}; 300 over 150: ${(middle(draws.board) / middle(draws.half)).toFixed(2)}`);
  console.log(`  the same with a board of ${cases.floor.tasks} task: ${drawn("floor")}`);
  console.log(`  the collection of the page state's garbage included (as measured before): ${drawn("unsettled")}`);
  console.log(`  opened a second time, the page's code compiled and its fonts set up: ${drawn("reopened")}`);
  console.log(`  opened where only the conversation view was drawn before (as measured before): ${drawn("conversation")}`);
  console.log(`  window and board of ${cases.cold.tasks} tasks drawn from nothing: ${drawn("cold")} (${shown("cold")})`);
  console.log(`task.status_changed: median ${ms(events.statusMedian)}, max ${ms(events.statusMax)} (60 events; aim: under 16 ms)`);
  console.log(`run.updated with one task changed: median ${ms(events.stateMedian)}, max ${ms(events.stateMax)} (60 events; aim: under 16 ms)`);
} finally {
  await browser.close();
}
