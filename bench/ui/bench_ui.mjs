// bench_ui: a run board of 300 tasks in headless Chromium. Prints the time to
// draw the conversation view with it and the time to apply one live update
// ("task.status_changed", then the "run.updated" that carries the new state).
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
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on("pageerror", (error) => console.error("page error:", error));
  await page.setContent(`<!doctype html><html><head><style>${css}</style></head><body><div id="root" style="height:100%"></div></body></html>`);
  await page.addScriptTag({ content: script });
  const result = await page.evaluate(() => window.benchResult);
  const ms = (value) => `${value.toFixed(1)} ms`;
  console.log(`board of ${result.rows} tasks: first render ${ms(result.firstRender)}`);
  console.log(`task.status_changed: median ${ms(result.statusMedian)}, max ${ms(result.statusMax)} (60 events)`);
  console.log(`run.updated with one task changed: median ${ms(result.stateMedian)}, max ${ms(result.stateMax)} (60 events)`);
} finally {
  await browser.close();
}
