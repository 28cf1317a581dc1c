// A large run board in a real browser: the real conversation view and page
// state (large-board.tsx) with the page's own styles. A board of hundreds of
// tasks draws the rows the reader can see, keeps the reader at the end, draws
// the rows just outside the view once the first frame is painted, and the
// others as scrolling or unfolding brings them into view, showing the state
// they reached meanwhile.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, pageStylesheet, repoRoot, uiRequire } from "./relay.mjs";

const esbuild = uiRequire("esbuild");
const ui = path.join(repoRoot, "desktop/ui");
const scratch = mkdtempSync(path.join(tmpdir(), "korvane-e2e-large-board-"));
let context;
let page;
let script;

// The page: a board of `window.boardTasks` tasks, opened after a blank work
// item was drawn, as a user opens it; `window.board` holds its state, and
// `window.boardView()` tells what the thread shows: each wave's rows as drawn,
// whether the wave is in view and drawn, how many of its parts (the wave
// itself, its blocks of rows) are in view without their rows, and how far
// the thread is from its end.
const ENTRY = `
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppProvider } from "${ui}/src/ui/context";
import { ConversationView } from "${ui}/src/ui/work/ConversationView";
import { largeBoard } from "${path.join(repoRoot, "tests/e2e/large-board")}";
const board = largeBoard(window.boardTasks, false);
window.board = board;
window.boardView = () => {
  const thread = document.querySelector(".thread");
  const view = thread.getBoundingClientRect();
  const seen = (element) => {
    const box = element.getBoundingClientRect();
    return box.bottom > view.top && box.top < view.bottom;
  };
  // A wave not drawn yet is an empty section; one in view counts as a part
  // in view without its rows, as a block does.
  const waves = [...document.querySelectorAll(".wave")].map((wave) => ({
    rows: wave.querySelectorAll(".task-row").length,
    seen: seen(wave),
    drawn: wave.querySelector(".wave-head") !== null,
    undrawnInView:
      (seen(wave) && !wave.querySelector(".wave-head") ? 1 : 0) +
      [...wave.querySelectorAll(".task-block")].filter((block) => seen(block) && !block.querySelector(".task-row")).length,
  }));
  return { waves, fromEnd: thread.scrollHeight - thread.scrollTop - thread.clientHeight };
};
// Opens the run's work item and reports the view before anything else runs:
// what the first frame paints.
window.openBoard = () => {
  flushSync(() => board.app.set({ work: { currentWorkId: board.item.id }, page: "run" }));
  return window.boardView();
};
createRoot(document.getElementById("root")).render(<AppProvider app={board.app}><ConversationView /></AppProvider>);
`;

before(async () => {
  const bundle = await esbuild.build({
    stdin: { contents: ENTRY, loader: "tsx", resolveDir: ui },
    bundle: true,
    write: false,
    format: "iife",
    jsx: "automatic",
    nodePaths: [path.join(ui, "node_modules")],
    define: { "process.env.NODE_ENV": '"production"' },
    logLevel: "warning",
  });
  script = bundle.outputFiles[0].text;
  ({ context, page } = await launchBrowser(path.join(scratch, "browser")));
});

after(async () => {
  await context?.close();
  rmSync(scratch, { recursive: true, force: true });
});

async function openBoard(tasks) {
  const css = pageStylesheet();
  await page.setContent(`<!doctype html><html><head><style>${css}</style></head><body><div id="root" style="height:100%"></div></body></html>`);
  await page.evaluate((count) => (window.boardTasks = count), tasks);
  await page.addScriptTag({ content: script });
  await page.locator(".conversation-empty").waitFor();
  return page.evaluate(() => window.openBoard());
}

const boardView = () => page.evaluate(() => window.boardView());

const drawnRows = (view) => view.waves.reduce((sum, wave) => sum + wave.rows, 0);

test("a large board draws what the reader sees, at the end, and the rest as it comes into view", async () => {
  const opened = await openBoard(300);
  assert.equal(opened.waves.length, 10);
  assert.ok(opened.fromEnd <= 1, `the reader follows the end (${opened.fromEnd} px short)`);
  assert.ok(opened.waves.at(-1).seen);
  for (const [index, wave] of opened.waves.entries()) {
    if (wave.seen) assert.equal(wave.undrawnInView, 0, `wave ${index + 1} is in view and its rows in view are drawn`);
  }
  assert.ok(opened.waves.at(-1).rows > 0);
  assert.deepEqual(
    opened.waves.map((wave) => wave.drawn),
    opened.waves.map((wave) => wave.seen),
    "the waves in view are drawn at first, and only they",
  );
  assert.ok(drawnRows(opened) < 30, `only the rows in view are drawn at first (${drawnRows(opened)} rows)`);
  // The rest of the last wave lies within a screen of the view: it is drawn
  // once the first frame is painted, before the reader can scroll to it, and
  // the reader stays at the end.
  await page.waitForFunction(() => window.boardView().waves.at(-1).rows === 30);
  const painted = await boardView();
  assert.ok(painted.fromEnd <= 1, `the reader stays at the end (${painted.fromEnd} px short)`);
  assert.ok(drawnRows(painted) < 300, `only the rows near the view are drawn (${drawnRows(painted)} rows)`);

  // A task of a wave not yet drawn moves on while the reader is at the end.
  const first = "task-1";
  await page.evaluate((id) => {
    const { app, run } = window.board;
    const state = { ...run, tasks: { ...run.tasks, [id]: { ...run.tasks[id], status: "failed" } } };
    app.dispatch({ protocol: 1, type: "event", event: "run.updated", data: { state, telemetry: null, running: 1 } });
  }, first);

  await page.evaluate(() => (document.querySelector(".thread").scrollTop = 0));
  await page.locator(`.task-row[data-task-id="${first}"]`).getByText("failed").waitFor();
  await page.waitForFunction(() => window.boardView().waves.every((wave) => wave.undrawnInView === 0));
  const top = await boardView();
  assert.ok(top.waves[0].seen && top.waves[0].rows > 0, "the first wave is in view at the top and drawn");
});

test("a wave folded and unfolded is drawn again", async () => {
  await openBoard(300);
  const last = page.locator(".wave").last();
  await last.locator(".wave-head").click();
  await last.locator(".wave-tasks").waitFor({ state: "detached" });
  await last.locator(".wave-head").click();
  await page.waitForFunction(() => [...document.querySelectorAll(".wave-tasks")].at(-1).querySelectorAll(".task-row").length === 30);
});

test("a board that fits draws every row at once", async () => {
  assert.equal(drawnRows(await openBoard(20)), 20);
});
