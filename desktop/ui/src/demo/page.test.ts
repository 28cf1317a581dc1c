// The page in demo mode: what it opens on, and its close, in the shell and
// in a plain browser.
import { describe, expect, it } from "vitest";
import { CoreClient } from "../lib/coreClient";
import type { ShellBridge } from "../lib/shell";
import { App } from "../state/app";
import { closeApplication } from "../state/closeFlow";
import { loadReport } from "../state/refresh";
import type { FleetStatus } from "../lib/protocol";
import { currentWorkItem } from "../state/workState";
import { FakeShell } from "../test/fakeShell";
import { RecordingNative, settled } from "../test/harness";
import { createDemoCore } from "./core";
import { BALANCED_ID, DEMO_GOAL, DEMO_PROJECT_PATH, DEMO_RUN_ID, STRONG_ONLY_ID } from "./data";
import { demoPageState } from "./page";

function demoApp(shell: ShellBridge, exitAnswer: boolean) {
  const client = new CoreClient({ shell, demo: true, demoCore: createDemoCore(0) });
  const native = new RecordingNative();
  native.exitAnswer = exitAnswer;
  const app = new App({ client, native });
  app.mount();
  app.set(demoPageState);
  return { app, client, native };
}

const noShell: ShellBridge = {
  invoke: () => Promise.reject(new Error("The desktop shell is not available.")),
  listen: () => Promise.reject(new Error("The desktop shell is not available.")),
};

describe("the demo page", () => {
  it("opens on the demo project with its run in progress, with no boot", () => {
    const { app } = demoApp(new FakeShell(), true);
    const { state } = app;
    expect([state.booting, state.environmentLoading, state.connected]).toEqual([false, false, true]);
    expect(state.activeProject?.path).toBe(DEMO_PROJECT_PATH);
    expect(state.combinationId).toBe(BALANCED_ID);
    expect(state.pastRuns.map((run) => run.status)).toEqual(["RUNNING", "COMPLETED"]);
    expect(state.checks.every((check) => check.level === "PASS")).toBe(true);
    const item = currentWorkItem(state);
    expect([item?.title, item?.activeRun?.run_id, item?.plan?.tasks.length]).toEqual([DEMO_GOAL, DEMO_RUN_ID, 5]);
    // Nothing plays it until "Resume run": the sidebar reads it stopped, as the board does.
    expect(state.sidebar.map((entry) => entry.status)).toEqual(["stopped"]);
    expect(state.runWork[DEMO_RUN_ID]).toBe(item?.id);
    expect(state.overlays.firstLaunchGuide).toBe(false);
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
      const report = app.state.report as { combined: Record<string, { requests_per_second: number }>; profile: { recommended_starting_concurrency: number } };
      return [Object.entries(report.combined).map(([level, row]) => [Number(level), row.requests_per_second]), report.profile.recommended_starting_concurrency];
    };
    const rows = [[1, 36], [2, 61], [4, 88], [8, 70]];
    expect(chart()).toEqual([rows, 4]);
    const selected = await client.command<{ status: FleetStatus }>("fleet.combination.select", { combination_id: STRONG_ONLY_ID });
    // The views that follow a change read the report again on their own.
    app.set({ fleet: selected.status });
    app.set(await loadReport(app, {}));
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
    expect(app.state.overlays.closeDialog).toBe(true);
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
    expect([app.state.overlays.closeDialog, app.state.closeStep]).toEqual([false, null]);
  });
});
