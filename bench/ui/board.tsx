// The page side of bench_ui: a run board in the real window (title bar,
// sidebar, conversation, status bar), the time to draw it, and the time to
// apply a live update. The case comes from `window.benchCase`: how many
// tasks, and whether the window is drawn first (the user opens the work item
// holding the run) or the board is drawn together with the window from
// nothing (fonts, styles and code all cold).
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "../../desktop/ui/src/styles/app.css";
import { AppProvider } from "../../desktop/ui/src/ui/context";
import { AppShell } from "../../desktop/ui/src/ui/frame/AppShell";
import { ConversationView } from "../../desktop/ui/src/ui/work/ConversationView";
import { largeBoard } from "../../tests/e2e/large-board";

const median = (values: number[]) => (values.length ? [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] : 0);

interface BenchCase {
  tasks: number;
  drawnPage: boolean;
  events: number;
  // The garbage of building the page state is collected before the board is
  // opened, as it is in a page that has been open a while; otherwise the
  // first collection falls inside the measured draw.
  settled?: boolean;
  // The board is opened and left once before the measured opening: the
  // page's code has run and its fonts are set up.
  reopened?: boolean;
  // The opened board is left on screen until its first frame is painted, so
  // that a trace shows what the page left to that frame (the style and
  // layout of the rows it draws, the paint).
  framed?: boolean;
  // Only the conversation view is drawn, without the window around it, as
  // this bench measured before: the first opening then also pays for the
  // font weights that the window's frame has already used.
  conversationOnly?: boolean;
}

// Chromium offers the collector to the page when started with --expose-gc.
const collectGarbage = () => (window as unknown as { gc?: () => void }).gc?.();

// Resolves once the frame after the current task is painted: a task posted
// from the frame's callback runs after its style, layout and paint.
const painted = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

async function measure({ tasks, drawnPage, events, settled = false, reopened = false, framed = false, conversationOnly = false }: BenchCase) {
  const board = largeBoard(tasks, !drawnPage);
  const { app, item, blank } = board;
  let { run } = board;
  const container = document.getElementById("root")!;
  const root = createRoot(container);
  const view = (
    <AppProvider app={app}>{conversationOnly ? <ConversationView /> : <AppShell />}</AppProvider>
  );
  // The user opens a work item: the time from the click's task to the page
  // laid out with it.
  const open = (id: string, marked: boolean) =>
    new Promise<number>((resolve) =>
      setTimeout(() => {
        // The mark lets a trace find this task and read its CPU time.
        if (marked) performance.mark("board-open");
        const start = performance.now();
        flushSync(() => app.set({ work: { currentWorkId: id }, page: "run" }));
        void container.getBoundingClientRect().height;
        resolve(performance.now() - start);
      }, 0),
    );
  let firstRender: number;
  if (drawnPage) {
    flushSync(() => root.render(view));
    void container.getBoundingClientRect().height;
    if (reopened) {
      await open(item.id, false);
      await open(blank.id, false);
    }
    if (settled) collectGarbage();
    firstRender = await open(item.id, true);
  } else {
    const start = performance.now();
    flushSync(() => root.render(view));
    void container.getBoundingClientRect().height;
    firstRender = performance.now() - start;
  }
  const rows = container.querySelectorAll(".task-row").length;
  if (framed) await painted();

  // One task moves on: the core reports the status change and the new state.
  const statusEvents: number[] = [];
  const stateEvents: number[] = [];
  const ids = Object.keys(run.tasks);
  for (let n = 0; n < events; n += 1) {
    const id = ids[(n * 7) % ids.length];
    const previous = String(run.tasks[id].status);
    const status = previous === "merged" ? "running" : "merged";
    const changed = { ...run.tasks[id], status };
    // The core sends the whole state, parsed anew: every task is a new object.
    run = JSON.parse(JSON.stringify({ ...run, tasks: { ...run.tasks, [id]: changed } }));
    let t = performance.now();
    flushSync(() =>
      app.dispatch({ protocol: 1, type: "event", event: "task.status_changed", data: { run_id: run.run_id, task_id: id, previous, status, task: changed } }),
    );
    void container.getBoundingClientRect().height;
    statusEvents.push(performance.now() - t);
    t = performance.now();
    flushSync(() => app.dispatch({ protocol: 1, type: "event", event: "run.updated", data: { state: run, telemetry: null, running: 1 } }));
    void container.getBoundingClientRect().height;
    stateEvents.push(performance.now() - t);
  }
  root.unmount();
  const worst = (values: number[]) => (values.length ? Math.max(...values) : 0);
  return { rows, firstRender, statusMedian: median(statusEvents), statusMax: worst(statusEvents), stateMedian: median(stateEvents), stateMax: worst(stateEvents) };
}

const page = window as unknown as { benchCase: BenchCase; benchResult: Promise<unknown> };
page.benchResult = measure(page.benchCase);
