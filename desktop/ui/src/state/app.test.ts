// The page state against a scripted core through the real bridge client:
// boot and workspace memory, refreshes, project operations and core events.
import { describe, expect, it } from "vitest";
import type { ProjectInfo } from "../lib/protocol";
import { MemoryStorage, makeApp, projectInfo, settled, workingCore } from "../test/harness";
import { STORAGE_KEYS } from "./shared/memory";
import { createWorkItem } from "./work/workItems";
import { mapRun } from "./work/workState";
import { named } from "../test/checks";

const alpha = projectInfo("/work/alpha");
const beta = projectInfo("/work/beta", { git_branch: "develop" });

function memory(value: unknown) {
  return new MemoryStorage({ [STORAGE_KEYS.workspace]: JSON.stringify(value) });
}

function storedMemory(storage: MemoryStorage) {
  return JSON.parse(storage.getItem(STORAGE_KEYS.workspace) ?? "null");
}

describe("boot", () => {
  it("without memory reopens only the newest recent project and opens it", async () => {
    const { app, shell, storage } = makeApp(workingCore([alpha, beta]));
    await app.boot();
    await settled();

    expect(app.state.connected).toBe(true);
    expect(app.state.booting).toBe(false);
    expect(app.state.projects.map((p) => p.path)).toEqual([alpha.path]);
    expect(app.state.activeProject?.path).toBe(alpha.path);
    expect(shell.sent.slice(0, 3).map((line) => line.command)).toEqual(["app.ping", "command.approvals.list", "projects.recent"]);
    // Inspected once to open, and again for what the apply wrote.
    expect(shell.sentNamed("project.inspect").map((line) => line.payload)).toEqual([{ root: alpha.path }, { root: alpha.path }]);
    expect(shell.sentNamed("environment.apply").map((line) => line.payload)).toEqual([{ root: alpha.path }]);
    expect(shell.sentNamed("runs.list").map((line) => line.payload)).toEqual([{ root: alpha.path, projects: [alpha.path] }]);
    // Recent projects exist, so the first-launch guide is settled.
    expect(storage.getItem(STORAGE_KEYS.firstLaunchSeen)).toBe("1");
    expect(app.state.dialogs.overlays.firstLaunchGuide).toBe(false);
    expect(storedMemory(storage)).toMatchObject({ projects: [alpha.path], active: alpha.path });
  });

  it("with an empty remembered list reopens nothing and refreshes the machine-wide environment", async () => {
    const storage = memory({ projects: [], active: null });
    const { app, shell } = makeApp(workingCore([alpha]), storage);
    await app.boot();
    await settled();

    expect(app.state.projects).toEqual([]);
    expect(shell.sentNamed("project.inspect")).toEqual([]);
    expect(shell.sentNamed("doctor").map((line) => line.payload)).toEqual([{}]);
    expect(app.state.recentProjects.map((row) => row.path)).toEqual([alpha.path]);
  });

  it("drops a remembered project that no longer inspects and activates the remembered one", async () => {
    const storage = memory({ projects: [alpha.path, "/gone", beta.path, alpha.path], active: beta.path, introduced: [beta.path] });
    const { app, shell } = makeApp(workingCore([alpha, beta]), storage);
    await app.boot();
    await settled();

    expect(app.state.projects.map((p) => p.path)).toEqual([alpha.path, beta.path]);
    expect(app.state.activeProject?.path).toBe(beta.path);
    expect(app.state.banner).toBeNull();
    expect(shell.sentNamed("project.inspect").map((line) => line.payload.root)).toEqual([alpha.path, "/gone", beta.path, beta.path]);
    expect(app.state.dialogs.overlays.wizard).toBeNull();
    expect(storedMemory(storage)).toEqual({
      projects: [alpha.path, beta.path],
      active: beta.path,
      introduced: [beta.path],
      sidebarHidden: false,
      detailHidden: false,
    });
  });

  it("shows a failing step's text, stays disconnected, ends the boot screen and keeps the stored memory", async () => {
    const remembered = { projects: [alpha.path], active: alpha.path, introduced: [], sidebarHidden: true, detailHidden: false };
    const storage = memory(remembered);
    const core = workingCore([alpha]);
    const { app } = makeApp((command, payload) =>
      command === "projects.recent" ? new Error("Unsupported desktop command: projects.recent") : core(command, payload),
    storage);
    await app.boot();
    await settled();

    expect(app.state.connected).toBe(false);
    expect(app.state.booting).toBe(false);
    expect(app.state.banner).toBe("Unsupported desktop command: projects.recent");
    expect(app.state.sidebarHidden).toBe(true);
    expect(storedMemory(storage)).toEqual(remembered);
    // From the end of boot each change is remembered; the project the boot
    // could not reopen stays remembered.
    app.toggleSidebar();
    expect(storedMemory(storage)).toEqual({ ...remembered, sidebarHidden: false });
  });

  it("after a failed boot and Reconnect remembers what the user opens and closes", async () => {
    const gamma = projectInfo("/work/gamma");
    const storage = memory({ projects: [alpha.path, gamma.path], active: gamma.path });
    const core = workingCore([alpha, beta, gamma]);
    let up = false;
    const { app } = makeApp((command, payload) => (up ? core(command, payload) : new Error("Korvane core is not running")), storage);
    await app.boot();
    expect(app.state.connected).toBe(false);

    up = true;
    await app.reconnect();
    await app.openProject(beta.path);
    await settled();
    expect(storedMemory(storage)).toMatchObject({ projects: [beta.path, alpha.path, gamma.path], active: beta.path });

    // A waiting project the user opened and closed is forgotten like any other.
    await app.openProject(alpha.path);
    await app.closeProject(alpha.path);
    await settled();
    expect(storedMemory(storage)).toMatchObject({ projects: [beta.path, gamma.path], active: beta.path });
  });
});

describe("refreshes", () => {
  it("drops a slow refresh that a newer one overtook", async () => {
    let releaseAlpha: (checks: unknown) => void = () => {};
    const core = workingCore([alpha, beta]);
    const { app } = makeApp((command, payload) => {
      if (command === "doctor" && payload.root === alpha.path) return new Promise((resolve) => (releaseAlpha = resolve));
      if (command === "doctor") return [named("Git", { level: "PASS", detail: "beta's git" })];
      if (command === "settings.get" && payload.root === alpha.path) return { worker: { max_agents: 3 } };
      if (command === "settings.get") return { worker: { default_scheduler: "naive", max_agents: 500 } };
      return core(command, payload);
    });
    const slow = app.refreshProject(alpha);
    await settled();
    const fast = await app.refreshProject(beta);
    releaseAlpha([named("Git", { level: "FAIL", detail: "alpha's git" })]);
    expect(await slow).toBeUndefined();
    await settled();

    expect(fast?.[0].detail).toBe("beta's git");
    expect(app.state.environment.checks.map((check) => check.detail)).toEqual(["beta's git"]);
    expect(app.state.settings.schedulerMode).toBe("naive");
    expect(app.state.settings.agentLimit).toBe(64);
    expect(app.state.environment.environmentLoading).toBe(false);
  });

  it("chooses a combination for a project without one and tells the core", async () => {
    const { app, shell } = makeApp(
      workingCore([alpha], {
        "fleet.status": { combinations: [{ id: "first" }, { id: "second" }], active_combination_id: null },
        "project.combination.set": { combination_id: "first", applied: {} },
      }),
    );
    await app.refreshProject(alpha);
    await settled();
    expect(app.state.combinations.combinationId).toBe("first");
    expect(shell.sentNamed("project.combination.set").map((line) => line.payload)).toEqual([
      { root: alpha.path, combination_id: "first" },
    ]);
  });

  // The pin writes the project's agent file: checks read before it would
  // keep saying the agent is not configured.
  it("reads the checks again once the combination it chose for the project is written", async () => {
    let pinned = false;
    const agentCheck = () =>
      named("OpenCode → LM Studio", {
        level: pinned ? "PASS" : "FAIL",
        detail: pinned ? "project-local provider configured" : "not configured for this project",
      });
    const core = workingCore([alpha], { "fleet.status": { combinations: [{ id: "first" }], active_combination_id: "first" } });
    let checksAtPin: unknown[] = [];
    const { app, shell } = makeApp((command, payload) => {
      if (command === "doctor") return [agentCheck()];
      if (command === "project.combination.set") {
        checksAtPin = app.state.environment.checks;
        pinned = true;
        return { combination_id: payload.combination_id, applied: {} };
      }
      return core(command, payload);
    });
    const checks = await app.refreshProject(alpha);
    // The reading from before the pin stood until the next one came.
    expect(checksAtPin).toEqual([named("OpenCode → LM Studio", { level: "FAIL", detail: "not configured for this project" })]);
    expect(checks?.map((check) => check.level)).toEqual(["PASS"]);
    expect(app.state.environment.checks.map((check) => check.detail)).toEqual(["project-local provider configured"]);
    expect(app.state.environment.environmentLoading).toBe(false);
    const order = shell.sent.map((line) => line.command).filter((name) => name === "doctor" || name === "project.combination.set");
    expect(order).toEqual(["doctor", "project.combination.set", "doctor"]);
  });

  it("keeps the checks it read when the doctor fails after the pin", async () => {
    const read = [named("Loaded models", { level: "WARN", detail: "none loaded" })];
    let doctors = 0;
    const core = workingCore([alpha], { "fleet.status": { combinations: [{ id: "first" }], active_combination_id: "first" } });
    const { app } = makeApp((command, payload) => {
      if (command === "doctor") return (doctors += 1) === 1 ? read : new Error("doctor timed out after 60 seconds");
      if (command === "project.combination.set") return { combination_id: payload.combination_id, applied: {} };
      return core(command, payload);
    });
    const checks = await app.refreshProject(alpha);
    expect(doctors).toBe(2);
    expect(checks).toEqual(read);
    expect(app.state.environment.checks).toEqual(read);
    expect(app.state.banner).toBeNull();
    expect(app.state.environment.environmentLoading).toBe(false);
  });

  it("keeps the checks it read when the core refuses the pin", async () => {
    const read = [named("OpenCode → LM Studio", { level: "FAIL", detail: "not configured for this project" })];
    const core = workingCore([alpha], {
      doctor: read,
      "fleet.status": { combinations: [{ id: "gone" }], active_combination_id: "gone" },
    });
    const { app, shell } = makeApp((command, payload) =>
      command === "project.combination.set" ? new Error("Unknown model combination: gone") : core(command, payload),
    );
    const checks = await app.refreshProject(alpha);
    expect(checks).toEqual(read);
    expect(app.state.environment.checks).toEqual(read);
    expect(shell.sentNamed("doctor")).toHaveLength(1);
    expect(app.state.environment.environmentLoading).toBe(false);
  });
});

async function bootedWith(projects: ProjectInfo[], extra = {}) {
  const harness = makeApp(workingCore(projects, extra), memory({ projects: projects.map((p) => p.path), active: projects[0].path }));
  await harness.app.boot();
  await settled();
  return harness;
}

describe("project operations", () => {
  it("drops an empty work item from the sidebar when the user leaves it", async () => {
    const { app } = await bootedWith([alpha]);
    const empty = app.currentWorkItem()!;
    expect(app.state.work.sidebar.map((entry) => entry.id)).toEqual([empty.id]);

    await app.newWork(alpha.path);
    const fresh = app.currentWorkItem()!;
    expect(fresh.id).not.toBe(empty.id);
    expect(app.state.work.sidebar.map((entry) => entry.id)).toEqual([fresh.id]);
    expect(app.state.work.workItems[empty.id]).toBeUndefined();

    app.updateCurrentWorkItem({ goal: "Add reminders" });
    await app.newWork(alpha.path);
    expect(app.state.work.sidebar).toHaveLength(2);
  });

  it("asks before closing a project with work, naming how many pieces", async () => {
    const { app, native } = await bootedWith([alpha, beta]);
    app.updateCurrentWorkItem({ messages: ["one"] });
    await app.newWork(alpha.path);
    app.updateCurrentWorkItem({ plan: { goal: "two", tasks: [] } });

    native.confirmAnswer = false;
    await app.closeProject(alpha.path);
    expect(native.confirms).toEqual([
      {
        message:
          "Close alpha? 2 pieces of work will be cleared from the sidebar. Commits and run state already written to the folder stay on disk.",
        title: "Close project",
        kind: "warning",
      },
    ]);
    expect(app.state.projects).toHaveLength(2);

    native.confirmAnswer = true;
    await app.closeProject(alpha.path);
    await settled();
    expect(app.state.projects.map((p) => p.path)).toEqual([beta.path]);
    expect(app.state.activeProject?.path).toBe(beta.path);
    expect(Object.values(app.state.work.workItems).map((item) => item.project.path)).toEqual([beta.path]);

    // Nothing to lose: no question asked.
    await app.closeProject(beta.path);
    expect(native.confirms).toHaveLength(2);
  });

  it("refuses to close a project whose run this page is running", async () => {
    const { app, native } = await bootedWith([alpha]);
    const item = app.currentWorkItem()!;
    app.updateWorkItem(item.id, { title: "Reminders", activeRun: { run_id: "run-7" } as never });
    app.set({ work: { runsHere: ["run-7"] } });
    await app.closeProject(alpha.path);
    expect(app.state.banner).toBe(
      "“Reminders” is still running in alpha. Wait for it to finish or abort it before closing the project.",
    );
    expect(native.confirms).toEqual([]);
    expect(app.state.projects).toHaveLength(1);
  });

  it("closing the last project clears the page and refreshes the machine-wide environment", async () => {
    const { app, shell } = await bootedWith([alpha]);
    const doctorsBefore = shell.sentNamed("doctor").length;
    await app.closeProject(alpha.path);
    await settled();
    expect(app.state.activeProject).toBeNull();
    expect(app.state.work.currentWorkId).toBeNull();
    expect(app.state.work.sidebar).toEqual([]);
    expect(shell.sentNamed("doctor").slice(doctorsBefore).map((line) => line.payload)).toEqual([{}]);
  });

  it("opens a picked folder, showing a failed environment.apply while the project opens anyway", async () => {
    const { app, native } = await bootedWith([alpha], {
      "environment.apply": new Error("Project configuration could not be written."),
    });
    native.folder = beta.path;
    await app.openProjectFolder();
    await settled();
    // beta is unknown to this core: inspection fails and nothing opens.
    expect(app.state.banner).toBe(`Project folder does not exist: ${beta.path}`);
    expect(app.state.projects.map((p) => p.path)).toEqual([alpha.path]);

    native.folder = alpha.path;
    await app.openProjectFolder();
    expect(app.state.banner).toBe("Project configuration could not be written.");
    expect(app.state.activeProject?.path).toBe(alpha.path);
  });

  it("shows the folder being opened while the core inspects it, until it is listed or fails to open", async () => {
    const { app, native } = await bootedWith([alpha, beta]);
    await app.closeProject(beta.path);
    const seen: Array<string | null> = [];
    const stop = app.store.subscribe(() => {
      if (seen.at(-1) !== app.state.openingProject) seen.push(app.state.openingProject);
    });
    native.folder = beta.path;
    await app.openProjectFolder();
    native.folder = "/work/gone";
    await app.openProjectFolder();
    stop();
    // beta shows while it is inspected and applied, then stands in the list;
    // a folder that does not inspect shows until its failure does.
    expect(seen).toEqual([beta.path, null, "/work/gone", null]);
    expect(app.state.projects.map((p) => p.path)).toEqual([beta.path, alpha.path]);
    expect(app.state.banner).toBe("Project folder does not exist: /work/gone");
  });

  it("shows the folder as the opening's apply left it, and decides on the wizard as it was found", async () => {
    let applied = false;
    const found = projectInfo("/work/fresh", { has_config: false });
    const written = projectInfo("/work/fresh", { has_config: true, git_status: "2 changed" });
    const { app } = await bootedWith([alpha], {
      "project.inspect": ({ root }: Record<string, unknown>) => (root === found.path ? (applied ? written : found) : alpha),
      "environment.apply": ({ root }: Record<string, unknown>) => {
        applied ||= root === found.path;
        return { root, combination_id: null, adopted: false, written: [] };
      },
      doctor: ({ root }: Record<string, unknown>) => (root === found.path ? [named("Korvane configuration", { level: "FAIL", detail: "", stage: "Korvane" })] : []),
    });
    await app.openProject(found.path, null);
    await settled();
    expect(app.state.activeProject?.git_status).toBe("2 changed");
    expect(app.state.projects.find((open) => open.path === found.path)?.git_status).toBe("2 changed");
    expect(app.state.dialogs.overlays.wizard).toBe(found.path);
  });

  it("opens the set-up wizard for a folder that is not a repository", async () => {
    const plain = projectInfo("/work/plain", { is_git: false, git_branch: null, git_status: "Not a Git repository" });
    const { app } = await bootedWith([alpha, plain]);
    await app.openProject(plain.path, plain);
    expect(app.state.dialogs.overlays.wizard).toBe(plain.path);
    expect(app.state.introduced).toEqual([alpha.path]);
  });

  it("creates a project, then opens it with the wizard forced", async () => {
    const created = projectInfo("/work/new-app");
    const { app, shell } = await bootedWith([alpha], { "project.create": created });
    app.openOverlay("newProjectDialog");
    expect(await app.createProject("/work", "new-app")).toBe(true);
    expect(shell.sentNamed("project.create").map((line) => line.payload)).toEqual([{ parent: "/work", name: "new-app" }]);
    expect(app.state.dialogs.overlays.newProjectDialog).toBe(false);
    expect(app.state.activeProject?.path).toBe(created.path);
    expect(app.state.dialogs.overlays.wizard).toBe(created.path);
  });

  it("forgets a recent project after asking", async () => {
    const { app, native, shell } = await bootedWith([alpha], { "project.forget": { removed: true, projects: [] } });
    await app.forgetRecentProject(alpha.path);
    expect(native.confirms[0].message).toBe(
      "Remove alpha from the recent list? The project folder, its files, and any work open on it stay exactly as they are.",
    );
    expect(shell.sentNamed("project.forget").map((line) => line.payload)).toEqual([{ path: alpha.path }]);
    expect(app.state.recentProjects).toEqual([]);
  });
});

describe("core events", () => {
  it("routes a run's events to the work item that owns it, even when another is on screen", async () => {
    const { app, shell, native } = await bootedWith([alpha]);
    const owner = app.currentWorkItem()!;
    app.updateWorkItem(owner.id, { messages: ["Add reminders"] });
    app.set(mapRun("run-1", owner.id));
    app.set({ work: { runsHere: ["run-1"] } });
    await app.newWork(alpha.path);
    const other = app.currentWorkItem()!;

    const state = {
      run_id: "run-1",
      goal: "Add reminders",
      tasks: {
        a: { spec: { id: "a", title: "Schema" }, status: "merged" },
        b: { spec: { id: "b", title: "API" }, status: "failed" },
      },
    };
    shell.event("run.started", { state });
    shell.event("task.status_changed", { run_id: "run-1", task_id: "b", previous: "needs_manual_resolution", status: "failed", task: state.tasks.b });
    shell.event("controller.target_changed", { run_id: "run-1", previous: 2, target: 3 });
    shell.event("run.failed", { state });
    await settled();

    const item = app.state.work.workItems[owner.id];
    expect(item.activeRun?.run_id).toBe("run-1");
    expect(item.activity.map((line) => [line.kind, line.title, line.detail, line.tone, line.taskTitle])).toEqual([
      ["run", "Run started", "2 tasks planned", "info", ""],
      ["status", "failed", "from needs manual resolution", "error", "API"],
      ["run", "Run finished with problems", "1/2 tasks merged", "warning", ""],
    ]);
    expect(item.controllerEvents.map((entry) => [entry.from, entry.to, entry.reason])).toEqual([[2, 3, "Controller target adjusted"]]);
    expect(app.state.work.workItems[other.id].activity).toEqual([]);
    expect(app.state.work.runsHere).not.toContain("run-1");
    expect(native.notifications).toEqual([{ title: "Korvane run needs attention", body: "alpha · 1/2 merged · Add reminders" }]);
  });

  it("keeps the newest 200 activity lines and 50 timeline entries", async () => {
    const { app, shell } = await bootedWith([alpha]);
    const item = app.currentWorkItem()!;
    app.set(mapRun("run-1", item.id));
    for (let index = 0; index < 205; index += 1) {
      shell.event("task.activity", { run_id: "run-1", task_id: "a", kind: "tool", title: `step ${index}`, detail: "" });
    }
    for (let index = 0; index < 55; index += 1) {
      shell.event("controller.target_changed", { run_id: "run-1", previous: index, target: index + 1, reason: "r" });
    }
    await settled();
    const stored = app.state.work.workItems[item.id];
    expect(stored.activity).toHaveLength(200);
    expect(stored.activity[0].title).toBe("step 5");
    expect(stored.controllerEvents).toHaveLength(50);
    expect(stored.controllerEvents[0].from).toBe(5);
  });

  it("sends plan progress to the planning item named by chat or root, not the one on screen", async () => {
    const { app, shell } = await bootedWith([alpha]);
    const planning = app.storeWorkItem(createWorkItem(alpha));
    const byRoot = app.storeWorkItem(createWorkItem(alpha));
    app.set({ work: { planningRoots: { [alpha.path]: byRoot.id } } });
    const onScreen = app.currentWorkItem()!;

    shell.event("plan.progress", { root: alpha.path, chat: planning.id, message: "Reading files", tool: "read" });
    shell.event("plan.progress", { root: alpha.path, message: "Thinking" });
    await settled();
    expect(app.state.work.workItems[planning.id]).toMatchObject({ planProgress: "Reading files", planActivity: ["Reading files"] });
    expect(app.state.work.workItems[byRoot.id]).toMatchObject({ planProgress: "Thinking", planActivity: [] });
    expect(app.state.work.workItems[onScreen.id].planProgress).toBeNull();
  });

  it("queues approval requests once and removes resolved ones", async () => {
    const { app, shell } = await bootedWith([alpha]);
    const request = { request_id: "q1", command: "rm -rf build", task_id: "a", run_id: "r", requested_at: "t", reason: "x" };
    shell.event("command.approval_requested", request);
    shell.event("command.approval_requested", request);
    await settled();
    expect(app.state.dialogs.approvals).toEqual([request]);
    shell.event("command.approval_resolved", { request, decision: "deny" });
    await settled();
    expect(app.state.dialogs.approvals).toEqual([]);
  });

  it("shows the disconnection with Reconnect, which restarts the core and refreshes the project", async () => {
    // A refresh is still waiting for the core when it stops; its failure must
    // not take the place of the banner that offers Reconnect.
    let held = false;
    const { app, shell } = await bootedWith([alpha], {
      "runs.list": () => (held ? new Promise(() => {}) : []),
    });
    held = true;
    const refresh = app.refreshProject().catch((error: unknown) => app.showError(error));
    await settled();
    shell.exit("exit status 1");
    await refresh;
    await settled();
    expect(app.state.connected).toBe(false);
    expect(app.state.banner).toBe("The Korvane core stopped. Reconnect to continue; durable run state remains on disk.");
    held = false;

    const doctorsBefore = shell.sentNamed("doctor").length;
    await app.reconnect();
    expect(shell.invocations.some((call) => call.command === "restart_core")).toBe(true);
    expect(app.state.connected).toBe(true);
    expect(app.state.banner).toBeNull();
    expect(shell.sentNamed("doctor").length).toBe(doctorsBefore + 1);
  });

  it("shows the unreadable-event banner for a malformed core line", async () => {
    const { app, shell } = await bootedWith([alpha]);
    shell.coreLine("Segmentation fault");
    expect(app.state.banner).toBe("The core sent an unreadable event. Open logs for details.");
  });
});
