// The close dialog's flow and the approval dialog's answers, on the page state
// against a scripted core through the real bridge client.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";
import type { ApprovalRequest, Check, ServerStatus } from "../../lib/protocol";
import { makeApp, projectInfo, settled, workingCore, type CoreTable } from "../../test/harness";
import { approvalDescription, resolveApproval } from "./approvals";
import { closeApplication, closeFacts } from "./closeFlow";
import { initialState } from "../shared/initial";
import { createWorkItem } from "../work/workItems";
import { mapRun } from "../work/workState";
import { AppProvider } from "../../ui/context";
import { Overlays } from "../../ui/dialogs/Overlays";
import { named } from "../../test/checks";
import { mergeState } from "../shared/store";

const alpha = projectInfo("/work/alpha");

async function openApp(extra: CoreTable = {}) {
  const made = makeApp(workingCore([alpha], extra));
  await made.app.boot();
  await settled();
  return made;
}

describe("close flow", () => {
  // "Stop & close" unloads the models, then stops the server the core
  // controls; whatever either answers, the application closes.
  const stopped = { ok: true, status: { backend: "lmstudio", base_url: "http://127.0.0.1:1234", reachable: false, error: null } };
  const cases: Array<{ name: string; stop: boolean; table: CoreTable; project: boolean; sent: unknown[]; serverStops: unknown[] }> = [
    { name: "just close stops nothing", stop: false, table: { "models.stop": { unloaded: [] } }, project: true, sent: [], serverStops: [] },
    {
      name: "stop & close unloads the project's models and stops its server",
      stop: true,
      table: { "models.stop": { unloaded: ["coder"] }, "inference.server.stop": stopped },
      project: true,
      sent: [{ root: alpha.path }],
      serverStops: [{ root: alpha.path, backend: "lmstudio" }],
    },
    {
      name: "a failed unload and a failed server stop still close",
      stop: true,
      table: { "models.stop": new Error("LM Studio is not running"), "inference.server.stop": new Error("lms was not found") },
      project: true,
      sent: [{ root: alpha.path }],
      serverStops: [{ root: alpha.path, backend: "lmstudio" }],
    },
    // The core refuses both stops without a project; the application still closes.
    {
      name: "without a project the refused stops still close",
      stop: true,
      table: { "inference.server.stop": new Error("A project root is required.") },
      project: false,
      sent: [{}],
      serverStops: [{ backend: "lmstudio" }],
    },
  ];
  for (const test of cases) {
    it(test.name, async () => {
      const { app, shell, native } = await openApp(test.table);
      if (!test.project) app.set({ activeProject: null });
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      shell.deliver("korvane://close-requested", null);
      expect(app.state.dialogs.overlays.closeDialog).toBe(true);
      expect(closeFacts(app.state).stopsServer).toBe(true);
      await closeApplication(app, test.stop);
      expect(shell.sentNamed("models.stop").map((line) => line.payload)).toEqual(test.sent);
      expect(shell.sentNamed("inference.server.stop").map((line) => line.payload)).toEqual(test.serverStops);
      // The server is stopped after the models are unloaded.
      const commands = shell.sent.map((line) => line.command);
      if (test.stop) expect(commands.indexOf("inference.server.stop")).toBeGreaterThan(commands.indexOf("models.stop"));
      expect(native.exits).toBe(1);
      // Exiting: the dialog stays busy until the application ends.
      expect(app.state.dialogs.closeStep).not.toBeNull();
      warn.mockRestore();
    });
  }

  it("shows each step, takes one choice only, and outside the shell simply closes the dialog", async () => {
    let release: (value: unknown) => void = () => {};
    const { app, shell, native } = await openApp({ "models.stop": () => new Promise((resolve) => (release = resolve)) });
    native.exitAnswer = false;
    app.openOverlay("closeDialog");
    const flow = closeApplication(app, true);
    await settled();
    expect(app.state.dialogs.closeStep).toBe("Unloading models…");
    await closeApplication(app, false);
    release({ unloaded: [] });
    await flow;
    expect(shell.sentNamed("models.stop")).toHaveLength(1);
    expect(native.exits).toBe(1);
    expect(app.state.dialogs.overlays.closeDialog).toBe(false);
    expect(app.state.dialogs.closeStep).toBeNull();
  });

  it("a shell that refuses to exit leaves the dialog closable again", async () => {
    const { app, native } = await openApp();
    native.exitAnswer = new Error("exit refused");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    app.openOverlay("closeDialog");
    await closeApplication(app, false);
    expect(error).toHaveBeenCalled();
    expect(app.state.dialogs.overlays.closeDialog).toBe(false);
    expect(app.state.dialogs.closeStep).toBeNull();
    error.mockRestore();
  });

  it("reports the server and the loaded instances", () => {
    const base = initialState({ memory: null, theme: "system", automaticUpdates: true, firstLaunchSeen: true });
    const check = (name: string, level: Check["level"]): Check => named(name, { level, detail: "" });
    const status = (reachable: boolean): ServerStatus => ({ backend: "lmstudio", base_url: "", reachable, error: null });
    const rows: Array<{ status: ServerStatus | null; checks: Check[]; running: boolean }> = [
      { status: null, checks: [check("LM Studio native API", "PASS")], running: true },
      { status: null, checks: [check("LM Studio native API", "FAIL")], running: false },
      { status: null, checks: [check("LM Studio server", "PASS")], running: false },
      // A fetched status decides over the checks.
      { status: status(false), checks: [check("LM Studio native API", "PASS")], running: false },
      { status: status(true), checks: [], running: true },
    ];
    for (const row of rows) {
      expect(closeFacts(mergeState(base, { environment: { serverStatus: row.status, checks: row.checks } })).serverRunning).toBe(row.running);
    }
    const fleet = { loaded_instances: [{ instance_id: "a", model_key: "m" }, { instance_id: "b", model_key: "m" }] };
    expect(closeFacts(mergeState(base, { environment: { fleet } })).loadedInstances).toBe(2);
    expect(closeFacts(base).loadedInstances).toBe(0);
  });
});

function request(id: string, command: string, runId = "run-1"): ApprovalRequest {
  return { request_id: id, command, task_id: "alpha", run_id: runId, requested_at: "2026-01-01T00:00:00Z", reason: "not allowed" };
}

describe("approval dialog", () => {
  it("describes how many more commands wait", () => {
    expect(approvalDescription(1)).toBe("A coding worker was blocked by Korvane's command safety policy.");
    expect(approvalDescription(2)).toBe("A coding worker was blocked. 1 more command is waiting.");
    expect(approvalDescription(3)).toBe("A coding worker was blocked. 2 more commands are waiting.");
  });

  const decisions = [
    { decision: "once", title: "Command allowed for this run", tone: "success" },
    { decision: "always", title: "Command always allowed", tone: "success" },
    { decision: "deny", title: "Command denied", tone: "warning" },
  ] as const;
  for (const row of decisions) {
    it(`answers "${row.decision}" and notes it on the run's work item`, async () => {
      const { app, shell } = await openApp({ "command.approval.resolve": ({ request_id }: Record<string, unknown>) => ({ request: { request_id } }) });
      // The run belongs to a work item that is not on screen.
      const item = createWorkItem(alpha);
      app.storeWorkItem(item);
      app.set(mapRun("run-1", item.id));
      shell.event("command.approval_requested", { ...request("r1", "make deploy") });
      shell.event("command.approval_requested", { ...request("r2", "make publish") });
      expect(app.state.dialogs.approvals.map((r) => r.request_id)).toEqual(["r1", "r2"]);

      await resolveApproval(app, app.state.dialogs.approvals[0], row.decision);
      expect(shell.sentNamed("command.approval.resolve").map((line) => line.payload)).toEqual([
        { root: alpha.path, run_id: "run-1", request_id: "r1", decision: row.decision },
      ]);
      expect(app.state.dialogs.approvals.map((r) => r.request_id)).toEqual(["r2"]);
      const last = app.state.work.workItems[item.id].activity.at(-1);
      expect(last).toMatchObject({ taskId: "alpha", kind: "step", title: row.title, detail: "make deploy", tone: row.tone });
    });
  }

  it("keeps a question the core still waits for, and says why", async () => {
    let pending = [request("r1", "make deploy")];
    const { app } = await openApp({
      "command.approval.resolve": new Error("korvane.toml could not be written"),
      "command.approvals.list": () => ({ approvals: pending }),
    });
    app.set({ dialogs: { approvals: [request("r1", "make deploy")] } });
    await resolveApproval(app, app.state.dialogs.approvals[0], "always");
    expect(app.state.dialogs.approvals.map((r) => r.request_id)).toEqual(["r1"]);
    expect(app.state.dialogs.approvalFailure).toEqual({ requestId: "r1", message: "korvane.toml could not be written" });
    expect(app.state.banner).toBe("korvane.toml could not be written");
    expect(app.state.dialogs.approvalResolving).toBeNull();

    // Answered again once nothing waits for it any more: the question goes.
    pending = [];
    await resolveApproval(app, app.state.dialogs.approvals[0], "deny");
    expect(app.state.dialogs.approvals).toEqual([]);
    expect(app.state.dialogs.approvalFailure).toBeNull();
  });

  // What the dialog layer draws for the page as it stands.
  const drawn = (app: ReturnType<typeof makeApp>["app"]) =>
    renderToStaticMarkup(createElement(AppProvider, { app, children: createElement(Overlays) }));

  it("closes a question when its run ends, and never shows one of a run that has ended", async () => {
    let listed: ApprovalRequest[] = [];
    const { app, shell } = await openApp({ "command.approvals.list": () => ({ approvals: listed }) });
    const item = createWorkItem(alpha);
    app.storeWorkItem(item);
    app.set(mapRun("run-1", item.id));
    app.set(mapRun("run-2", item.id));
    const deploy = request("r1", "make deploy");
    shell.event("command.approval_requested", { ...deploy });
    shell.event("command.approval_requested", { ...request("r2", "make publish", "run-2") });
    expect(drawn(app)).toContain("Allow this command?");
    expect(drawn(app)).toContain("make deploy");

    // The core ends a question with its run as a denial nobody gave.
    shell.event("command.approval_resolved", { request: deploy, decision: "deny", approved: false, remembered: false, config_path: null });
    expect(app.state.dialogs.approvals.map((r) => r.request_id)).toEqual(["r2"]);
    expect(drawn(app)).toContain("make publish");
    const steps = () => app.state.work.workItems[item.id].activity.map((line) => `${line.title} · ${line.detail}`);
    expect(steps()).toContain("Question ended unanswered · make deploy");
    // A run's last event takes its questions with it too.
    shell.event("run.failed", { state: { run_id: "run-2", goal: "g", tasks: {} } });
    expect(app.state.dialogs.approvals).toEqual([]);
    expect(steps()).toContain("Question ended unanswered · make publish");
    expect(drawn(app)).not.toContain("Allow this command?");

    // Late: an event, a list answered before the end, another run's end.
    const before = app.state.work.workItems[item.id].activity.length;
    shell.event("run.completed", { state: { run_id: "run-1", goal: "g", tasks: {} } });
    const lines = app.state.work.workItems[item.id].activity.length;
    expect(lines).toBeGreaterThan(before);
    shell.event("command.approval_requested", { ...request("r3", "make release") });
    expect(app.state.work.workItems[item.id].activity.length).toBe(lines);
    listed = [request("r4", "make docs", "run-2"), request("r5", "make lint", "run-3")];
    shell.exit("ended by signal 9 (Killed)");
    await settled();
    await app.reconnect();
    await settled();
    expect(app.state.dialogs.approvals.map((r) => r.request_id)).toEqual(["r5"]);
    expect(drawn(app)).toContain("make lint");

    // A run resumed may ask again.
    shell.event("run.resuming", { run_id: "run-1", retry_failed: false });
    shell.event("command.approval_requested", { ...request("r6", "make deploy") });
    expect(app.state.dialogs.approvals.map((r) => r.request_id)).toEqual(["r5", "r6"]);
  });

  it("forgets the questions of a core that stopped", async () => {
    const { app, shell } = await openApp();
    shell.event("command.approval_requested", { ...request("r1", "make deploy") });
    shell.event("command.approval_requested", { ...request("r1", "make deploy") });
    expect(app.state.dialogs.approvals).toHaveLength(1);
    shell.exit("ended by signal 9 (Killed)");
    await settled();
    expect(app.state.dialogs.approvals).toEqual([]);
  });
});
