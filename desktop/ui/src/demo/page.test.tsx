// The page in demo mode: what it opens on, and its close, in the shell and
// in a plain browser.
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CoreClient } from "../lib/coreClient";
import type { ShellBridge } from "../lib/shell";
import { App } from "../state/app";
import { backendStatusText } from "../state/environment/checks";
import { closeApplication } from "../state/dialogs/closeFlow";
import { loadReport } from "../state/environment/refresh";
import { openSavedRun } from "../state/work/runActions";
import { boardActions, elapsedSeconds, runFacts } from "../state/work/runFacts";
import { controlServer } from "../state/setup/setupActions";
import type { FleetStatus } from "../lib/protocol";
import { currentWorkItem } from "../state/work/workState";
import { FakeShell } from "../test/fakeShell";
import { RecordingNative, settled } from "../test/harness";
import { AppProvider } from "../ui/context";
import { CalibrationPanel } from "../ui/environment/combinations/CalibrationPanel";
import { SettingsPage } from "../ui/pages/SettingsPage";
import { Composer } from "../ui/work/Composer";
import { PlanTurn } from "../ui/work/PlanTurns";
import { runPaletteAction } from "../state/dialogs/palette";
import { PLANNER_WORD } from "./answers/runs";
import { NO_FOLDERS, demoNativeServices } from "./native";
import { ANSWER_DELAY_MS, createDemoCore } from "./core";
import { BALANCED_ID, DEMO_GOAL, DEMO_PROJECT_PATH, DEMO_RUN_ID, PAGE_START, PREVIOUS_RUN_ID, STRONG_ONLY_ID } from "./data";
import { demoPageState, openDemo } from "./page";
import { OPENING_TURNS } from "./history";
import { STEP_MS } from "./run";

function demoApp(shell: ShellBridge, exitAnswer: boolean, { live = false, delay = 0 } = {}) {
  const client = new CoreClient({ shell, demo: true, demoCore: createDemoCore(delay) });
  const native = new RecordingNative();
  native.exitAnswer = exitAnswer;
  const app = new App({ client, native });
  app.mount();
  if (live) openDemo(app);
  else app.set(demoPageState);
  return { app, client, native };
}

afterEach(() => {
  vi.useRealTimers();
});

const noShell: ShellBridge = {
  invoke: () => Promise.reject(new Error("The desktop shell is not available.")),
  listen: () => Promise.reject(new Error("The desktop shell is not available.")),
};

describe("the demo page", () => {
  it("opens on the demo project with its run going on from here, dated from the page's start at the run's own pace, with no boot", () => {
    const { app } = demoApp(new FakeShell(), true);
    const { state } = app;
    expect([state.booting, state.environment.environmentLoading, state.connected]).toEqual([false, false, true]);
    expect(state.activeProject?.path).toBe(DEMO_PROJECT_PATH);
    expect(state.combinations.combinationId).toBe(BALANCED_ID);
    expect(state.work.pastRuns.map((run) => run.status)).toEqual(["RUNNING", "COMPLETED"]);
    expect(state.environment.checks.every((check) => check.level === "PASS")).toBe(true);
    const item = currentWorkItem(state)!;
    const run = item.activeRun!;
    expect([item.title, run.run_id, item.plan?.tasks.length]).toEqual([DEMO_GOAL, DEMO_RUN_ID, 5]);
    // The page runs it: the sidebar, the board and its actions read it running.
    expect(state.work.runsHere).toEqual([DEMO_RUN_ID]);
    expect(state.work.sidebar.map((entry) => entry.status)).toEqual(["running"]);
    const facts = runFacts(run, true);
    expect([facts.stopped, boardActions(run, facts, false).map((action) => action.kind)]).toEqual([false, ["pause", "abort"]]);
    expect(state.work.runWork[DEMO_RUN_ID]).toBe(item.id);
    expect(state.dialogs.overlays.firstLaunchGuide).toBe(false);
    // Its history went at the pace the page goes on at, up to the page's start.
    const clocks = Object.values(run.tasks).map((task) => elapsedSeconds(task, PAGE_START));
    expect(clocks).toEqual([(6 * STEP_MS) / 1000, (3 * STEP_MS) / 1000, (3 * STEP_MS) / 1000, null, null]);
    expect(Date.parse(String(run.created_at))).toBe(PAGE_START - OPENING_TURNS * STEP_MS);
    // What it reported before: its steps in the rail, its controller's
    // decisions ending at the target it holds.
    expect(item.activity[0]).toMatchObject({ title: "Run started" });
    expect(item.activity.at(-1)).toMatchObject({ taskTitle: "Build appointment booking", title: "write", detail: "src/appointments.ts" });
    expect(item.controllerEvents.map((entry) => `${entry.from} → ${entry.to}`)).toEqual(["2 → 3", "3 → 4", "4 → 3"]);
    expect(item.controllerEvents.at(-1)?.to).toBe(run.target_concurrency);
  });

  it("follows its run from the first moment to its end, with no one's help, then lists it anew", async () => {
    vi.useFakeTimers();
    const { app } = demoApp(new FakeShell(), true, { live: true, delay: ANSWER_DELAY_MS });
    const item = () => currentWorkItem(app.state)!;
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS);
    // Its first step at once: the login API's tests, the step after the one it stood at.
    expect(item().activity.at(-1)).toMatchObject({ taskTitle: "Build appointment booking", title: "bash", detail: "npm test" });
    for (let step = 0; step < 100 && app.state.work.runsHere.length > 0; step += 1) await vi.advanceTimersByTimeAsync(STEP_MS);
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS);
    const run = item().activeRun!;
    expect(Object.values(run.tasks).map((task) => task.status)).toEqual(["merged", "merged", "merged", "merged", "merged"]);
    // Its target held where the history left it.
    expect(item().controllerEvents.map((entry) => entry.to)).toEqual([3, 4, 3]);
    expect(boardActions(run, runFacts(run, false), false).map((action) => action.kind)).toEqual(["applied"]);
    expect(app.state.work.sidebar.map((entry) => entry.status)).toEqual(["complete"]);
    expect(app.state.work.pastRuns.find((record) => record.run_id === DEMO_RUN_ID)).toMatchObject({ status: "COMPLETED", merged: 5 });
  });

  it("with the first-launch guide open, goes on with its run only once the guide is closed", async () => {
    vi.useFakeTimers();
    const client = new CoreClient({ shell: new FakeShell(), demo: true, demoCore: createDemoCore() });
    const app = new App({ client, native: new RecordingNative() });
    app.mount();
    openDemo(app, { firstLaunch: true });
    const steps = () => currentWorkItem(app.state)!.activity.length;
    const before = steps();
    await vi.advanceTimersByTimeAsync(STEP_MS * 30);
    expect([app.state.dialogs.overlays.firstLaunchGuide, steps()]).toEqual([true, before]);
    app.set((state) => ({ dialogs: { overlays: { ...state.dialogs.overlays, firstLaunchGuide: false } } }));
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS + STEP_MS);
    expect(steps()).toBeGreaterThan(before);
  });

  it("opens the earlier run with its own scheduler and no controller decisions of the demo run", async () => {
    vi.useFakeTimers();
    const { app } = demoApp(new FakeShell(), true, { delay: ANSWER_DELAY_MS });
    const opening = openSavedRun(app, app.state.work.pastRuns.find((record) => record.run_id === PREVIOUS_RUN_ID)!);
    await vi.advanceTimersByTimeAsync(ANSWER_DELAY_MS * 3);
    await opening;
    const item = currentWorkItem(app.state)!;
    expect([item.activeRun?.run_id, item.activeRun?.scheduler, item.controllerEvents]).toEqual([PREVIOUS_RUN_ID, "fixed", []]);
  });

  it("disables the calibration's buttons with the demo's word, and a command it does not implement shows its text", async () => {
    const { app } = demoApp(new FakeShell(), true);
    const html = renderToStaticMarkup(
      <AppProvider app={app}>
        <CalibrationPanel />
      </AppProvider>,
    );
    const word = "Not in the demo: measuring needs a running inference server.";
    for (const label of ["Re-measure", "Full calibration"]) {
      expect(html).toMatch(new RegExp(`<button[^>]*disabled=""[^>]*title="${word}"[^>]*>${label}</button>`));
    }
    expect(html).toContain(`<span class="muted">${word}</span>`);
    await app.client.command("fleet.calibration.start").catch((error: unknown) => app.showError(error));
    expect(app.state.banner).toBe("Demo command not implemented: fleet.calibration.start");
  });

  it("says beside each control it does not carry out as the core would what it does instead, and the core's page says nothing of it", () => {
    const render = (app: App) => {
      const item = currentWorkItem(app.state)!;
      const editable = { ...item, activeRun: null };
      return renderToStaticMarkup(
        <AppProvider app={app}>
          <Composer item={item} />
          <PlanTurn item={editable} plan={item.plan!} />
          <SettingsPage />
        </AppProvider>,
      );
    };
    const demo = new App({ client: new CoreClient({ shell: new FakeShell(), demo: true, demoCore: createDemoCore() }), native: demoNativeServices(new RecordingNative()) });
    demo.set(demoPageState);
    const html = render(demo);
    expect(html).toContain(PLANNER_WORD);
    const save = "Not in the demo: plans are not written to disk.";
    expect(html).toMatch(new RegExp(`<button[^>]*disabled=""[^>]*title="${save}"[^>]*>.*?Save</button>`));
    for (const label of ["Reveal korvane.toml", "Open logs folder"]) {
      expect(html).toMatch(new RegExp(`<button[^>]*disabled=""[^>]*title="${NO_FOLDERS}"[^>]*>.*?${label}</button>`));
    }
    expect(html).toContain(`<p class="dialog-note">${NO_FOLDERS}</p>`);

    const normal = new App({ client: new CoreClient({ shell: new FakeShell(), demo: false }), native: new RecordingNative() });
    normal.set(demoPageState);
    const plain = render(normal);
    for (const word of [PLANNER_WORD, save, NO_FOLDERS]) expect(plain).not.toContain(word);
  });

  it("opens a new conversation from the palette's New Run while its run goes on", async () => {
    const { app } = demoApp(new FakeShell(), true);
    const running = currentWorkItem(app.state)!.id;
    runPaletteAction(app, "new-run");
    await settled();
    const item = currentWorkItem(app.state)!;
    expect([item.id === running, item.activeRun, item.plan, app.state.page]).toEqual([false, null, null, "work"]);
    expect(app.state.work.workItems[running].activeRun?.run_id).toBe(DEMO_RUN_ID);
  });

  it("reads the server stopped in the status bar once Stop server is pressed, and running again after Start", async () => {
    const { app } = demoApp(new FakeShell(), true);
    const status = () => backendStatusText(app.state.environment.checks, app.state.environment.fleet, app.state.environment.inference.backend);
    expect(status()).toBe("LM Studio · 2 models loaded · 3 instances");
    await controlServer(app, "stop");
    expect(status()).toBe("LM Studio · Not running");
    await controlServer(app, "start");
    expect(status()).toBe("LM Studio · 2 models loaded · 3 instances");
    expect(app.state.banner).toBeNull();
  });

  it("draws the measured chart of the combination in use, asking the core for no report", async () => {
    const shell = new FakeShell();
    const { app, client } = demoApp(shell, true);
    const sent: string[] = [];
    const command = client.command.bind(client);
    client.command = ((name: never, ...rest: never[]) => {
      sent.push(name);
      return command(name, ...rest);
    }) as typeof client.command;
    const chart = () => {
      const report = app.state.calibration.report as { combined: Record<string, { requests_per_second: number }>; profile: { recommended_starting_concurrency: number } };
      return [Object.entries(report.combined).map(([level, row]) => [Number(level), row.requests_per_second]), report.profile.recommended_starting_concurrency];
    };
    expect(chart()).toEqual([[[1, 36], [2, 61], [4, 88], [8, 70]], 4]);
    const rows = [[1, 31], [2, 52], [4, 44]];
    const selected = await client.command<{ status: FleetStatus }>("fleet.combination.select", { combination_id: STRONG_ONLY_ID });
    // The views that follow a change read the report again on their own.
    app.set({ environment: { fleet: selected.status } });
    app.set({ calibration: await loadReport(app, {}) });
    expect(chart()).toEqual([rows, 2]);
    await app.refreshProject();
    await settled();
    expect(chart()).toEqual([rows, 2]);
    expect(sent).not.toContain("report.get");
  });

  it("in the shell hears the window's close and ends the application, asking nothing else of the shell", async () => {
    const shell = new FakeShell();
    const { app, client, native } = demoApp(shell, true);
    await client.start();
    shell.deliver("korvane://close-requested", null);
    expect(app.state.dialogs.overlays.closeDialog).toBe(true);
    await closeApplication(app, true);
    await settled();
    expect(native.exits).toBe(1);
    expect(shell.listened).toEqual(["korvane://close-requested"]);
    expect(shell.invocations).toEqual([]);
  });

  it("in a plain browser starts without a shell and its close only closes the dialog", async () => {
    const { app, client, native } = demoApp(noShell, false);
    await expect(client.start()).resolves.toBeUndefined();
    app.openOverlay("closeDialog");
    await closeApplication(app, true);
    expect(native.exits).toBe(1);
    expect([app.state.dialogs.overlays.closeDialog, app.state.dialogs.closeStep]).toEqual([false, null]);
  });
});
