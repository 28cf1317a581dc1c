// A scripted stand-in for core commands a browser test scripts instead of
// the core: the environment facts, planning, and runs that move through their
// tasks on a timer, with the events the core emits for them. It follows the
// bridge's payloads and event shapes; it decides nothing the page should
// decide, and it answers only commands the core serves (the page's own list
// says which), so that it never hides a command the core lacks.
import { checkStandIn } from "./page-commands.mjs";

const STEP_MS = 300;
const STAGES = ["ready", "running", "validating", "reviewing", "merged"];

const now = () => new Date().toISOString().replace("Z", "+00:00");

function spec(id, title, dependsOn = [], extra = {}) {
  return {
    id,
    title,
    description: `${title}.`,
    depends_on: dependsOn,
    acceptance_criteria: [`${title} is covered by a test`],
    files_hint: [],
    risk: "medium",
    complexity: "medium",
    preferred_tier: "auto",
    ...extra,
  };
}

export const PLANNED = {
  goal: "",
  tasks: [
    spec("schema", "Add the reminder schema"),
    spec("scheduler", "Schedule reminder jobs", ["schema"], { complexity: "high", preferred_tier: "strong" }),
    spec("templates", "Write the message templates", ["schema"], { complexity: "low" }),
    spec("api", "Expose reminders in the API", ["scheduler", "templates"]),
  ],
};

// What a worker wrote: markup and a script, which the page must show as text.
export const AGENT_OUTPUT = '<script>window.__agentRan = true</script><b>bold?</b> Tests: 4 passed';

function runtime(task) {
  return {
    spec: task,
    status: task.depends_on.length === 0 ? "ready" : "pending",
    branch: null,
    worktree: null,
    attempts: 0,
    attempt_started_at: null,
    wall_seconds: null,
    activity: null,
    summary: null,
    failure: null,
    failure_type: null,
    assigned_model: null,
    assigned_instance: null,
    routing_reason: null,
    reviewer_instance: null,
    review_approved: null,
    retry_count: 0,
    validation_passed: null,
    validation_exit_code: null,
    validation_command: [],
    attempt_history: [],
  };
}

// `holds(goal)`: a run of such a goal keeps its running tasks running until it
// is aborted, so a test can act on a live run at its own pace.
// `holdsUntilResumed(goal)`: a run of such a goal keeps its running tasks
// running until its admissions have been paused and resumed once, so a test
// of pausing never races the run to its end.
export function createStandIn({ holds = () => false, holdsUntilResumed = () => false } = {}) {
  const runs = new Map();
  let counter = 0;
  const fleet = {
    enabled: true,
    loaded_instances: [
      { instance_id: "korvane-coder-1", model_key: "qwen/qwen2.5-coder-14b", capability_tier: "strong", roles: ["planner", "worker", "reviewer"], parallel_limit: 2, admission_target: 2 },
      { instance_id: "korvane-helper-1", model_key: "qwen/qwen2.5-coder-7b", capability_tier: "fast", roles: ["worker"], parallel_limit: 2 },
    ],
    combinations: [
      {
        id: "a1b2c3d4e5f6",
        name: "Coder 14B + helper",
        capacity: "current",
        models: [{ model: "qwen/qwen2.5-coder-14b" }, { model: "qwen/qwen2.5-coder-7b" }],
      },
    ],
    active_combination_id: "a1b2c3d4e5f6",
  };

  function record(run) {
    const tasks = Object.values(run.state.tasks);
    return {
      run_id: run.state.run_id,
      repository: run.state.repository,
      goal: run.state.goal,
      scheduler: run.state.scheduler,
      status: tasks.every((task) => task.status === "merged") ? "COMPLETED" : run.live ? "RUNNING" : "FAILED",
      created_at: run.state.created_at,
      duration_seconds: 12,
      merged: tasks.filter((task) => task.status === "merged").length,
      tasks: tasks.length,
      resumable: !tasks.every((task) => task.status === "merged"),
      run_dir: "",
    };
  }

  function emitStatus(relay, run, task, previous) {
    relay.coreEvent("task.status_changed", {
      run_id: run.state.run_id,
      task_id: task.spec.id,
      previous,
      status: task.status,
      task,
    });
  }

  function setStatus(relay, run, task, status) {
    const previous = task.status;
    task.status = status;
    if (status === "running") {
      task.attempts += 1;
      task.attempt_started_at = now();
      task.branch = `korvane-${run.state.run_id}-${task.spec.id}-a${task.attempts}`;
      task.worktree = `${run.state.repository}/.korvane/worktrees/${run.state.run_id}/${task.spec.id}`;
      task.assigned_model = "qwen/qwen2.5-coder-14b";
      task.assigned_instance = task.spec.preferred_tier === "strong" ? "korvane-coder-1" : "korvane-helper-1";
      task.routing_reason = "Least loaded worker instance";
      task.activity = "Editing source files";
    }
    if (status === "validating") {
      task.activity = null;
      task.wall_seconds = (task.wall_seconds ?? 0) + 3;
      task.attempt_started_at = null;
      task.validation_command = ["npm", "test"];
      task.validation_exit_code = 0;
      task.validation_passed = true;
      task.validation_detail = "4 passed";
    }
    if (status === "reviewing") task.reviewer_instance = "korvane-coder-1";
    if (status === "merged") {
      task.review_approved = true;
      task.reviewer_reason = "The change meets every criterion.";
      task.summary = `Finished ${task.spec.title}.`;
      task.attempt_history = [{ attempt: task.attempts, outcome: "merged" }];
      // As the core does: the worktree goes once its change merged.
      task.worktree = null;
      task.files_changed = 2;
    }
    if (status === "failed") {
      task.activity = null;
      task.attempt_started_at = null;
      task.failure = "run aborted by user";
    }
    emitStatus(relay, run, task, previous);
  }

  // One turn of the simulated orchestrator: advance running work, admit ready
  // work up to the target while admissions are open, and report.
  function turn(relay, run) {
    const tasks = Object.values(run.state.tasks);
    const held = holds(run.state.goal) || (holdsUntilResumed(run.state.goal) && !run.resumed);
    for (const task of tasks) {
      const stage = STAGES.indexOf(task.status);
      if (held && task.status === "running") continue;
      if (stage >= 1 && stage < STAGES.length - 1) setStatus(relay, run, task, STAGES[stage + 1]);
    }
    for (const task of tasks) {
      if (task.status === "pending" && task.spec.depends_on.every((id) => run.state.tasks[id]?.status === "merged")) {
        setStatus(relay, run, task, "ready");
      }
    }
    const active = () => tasks.filter((task) => ["running", "validating", "reviewing"].includes(task.status)).length;
    if (!run.paused) {
      for (const task of tasks) {
        if (task.status === "ready" && active() < run.state.target_concurrency) {
          setStatus(relay, run, task, "running");
          relay.coreEvent("task.activity", {
            run_id: run.state.run_id,
            task_id: task.spec.id,
            kind: "tool",
            title: "write",
            detail: `src/${task.spec.id}.ts`,
          });
        }
      }
    }
    run.state.updated_at = now();
    relay.coreEvent("run.updated", { state: run.state, telemetry: null, running: active() });
    if (!run.targetRaised && active() > 0) {
      run.targetRaised = true;
      relay.coreEvent("controller.target_changed", {
        run_id: run.state.run_id,
        previous: 2,
        target: 3,
        reason: "Headroom measured under the time-to-first-token limit",
        decision: {},
      });
      run.state.target_concurrency = 3;
    }
  }

  function finish(relay, run) {
    clearInterval(run.timer);
    run.live = false;
    const allMerged = Object.values(run.state.tasks).every((task) => task.status === "merged");
    relay.coreEvent(allMerged ? "run.completed" : "run.failed", { state: run.state });
    run.resolve(run.state);
  }

  function execute(relay, run) {
    return new Promise((resolve) => {
      run.resolve = resolve;
      run.live = true;
      run.timer = setInterval(() => {
        turn(relay, run);
        if (Object.values(run.state.tasks).every((task) => ["merged", "failed", "blocked"].includes(task.status))) {
          finish(relay, run);
        }
      }, STEP_MS);
    });
  }

  const table = {
    "command.approvals.list": () => ({ approvals: [] }),
    doctor: () => [
      { id: "git", level: "PASS", name: "Git", detail: "git 2.39", stage: "System", remedy: null, backend: null },
      { id: "opencode", level: "PASS", name: "OpenCode", detail: "opencode 1.0", stage: "Runtime", remedy: null, backend: null },
      { id: "native_api", level: "PASS", name: "LM Studio native API", detail: "Reachable", stage: "Model", remedy: null, backend: "lmstudio" },
      { id: "backend_cli", level: "PASS", name: "lms CLI", detail: "lms 0.4.1", stage: "Runtime", remedy: null, backend: "lmstudio" },
    ],
    "fleet.status": () => fleet,
    "inference.config": () => ({ backend: "lmstudio", base_url: "http://127.0.0.1:1234", model: null }),
    "inference.health": () => ({
      reachable: true,
      backend: "lmstudio",
      error: null,
      configured_model: null,
      loaded_models: ["qwen/qwen2.5-coder-14b"],
      selected_model: "qwen/qwen2.5-coder-14b",
      checks: [
        { id: "native_api", level: "PASS", name: "LM Studio native API", detail: "reachable · live check", stage: "Runtime", remedy: null, backend: "lmstudio" },
        { id: "models", level: "PASS", name: "Loaded models", detail: "qwen/qwen2.5-coder-14b", stage: "Model", remedy: null, backend: "lmstudio" },
        { id: "selected_model", level: "PASS", name: "Selected model", detail: "qwen/qwen2.5-coder-14b (qwen/qwen2.5-coder-14b)", stage: "Model", remedy: null, backend: null },
      ],
      replaces: ["native_api", "models", "selected_model", "server"],
    }),
    "runs.list": () => [...runs.values()].map(record).reverse(),
    "plan.generate": (payload, relay) =>
      new Promise((resolve) => {
        const base = { root: payload.root, chat: payload.chat };
        relay.coreEvent("plan.started", { ...base, goal: payload.goal, revision: Boolean(payload.previous) });
        relay.coreEvent("plan.progress", { ...base, message: "Preparing the selected planner model…" });
        const steps = ["Reading the repository layout", "Reading src/appointments.ts", "Drafting the task graph"];
        steps.forEach((message, index) =>
          setTimeout(
            () => relay.coreEvent("plan.progress", { ...base, message, kind: "tool", tool: "read", step: index + 1, total_tokens: 100 }),
            300 * (index + 1),
          ),
        );
        setTimeout(() => {
          const plan = { ...structuredClone(PLANNED), goal: payload.goal };
          relay.coreEvent("plan.completed", { ...base, plan });
          resolve(plan);
        }, 1500);
      }),
    "plan.save": () => ({ path: "/tmp/plan.json" }),
    "run.create": (payload) => {
      counter += 1;
      const runId = `run-2026-03-01-00000000${String(counter).padStart(2, "0")}`;
      const tasks = {};
      for (const task of payload.plan.tasks) tasks[task.id] = runtime(task);
      const state = {
        run_id: runId,
        goal: payload.plan.goal,
        repository: payload.root,
        integration_branch: `korvane-${runId}-integration`,
        source_branch: "main",
        scheduler: payload.mode === "serial" ? "fixed" : payload.mode,
        target_concurrency: 2,
        user_ceiling: payload.max_agents,
        parallel_limit: 4,
        created_at: now(),
        updated_at: now(),
        tasks,
        planner_model: "korvane-coder-1",
        reviewer_model: null,
        fleet_topology: {},
        applied_branch: null,
        applied_commit: null,
        pushed_remote: null,
        pushed_branch: null,
      };
      runs.set(runId, { state, paused: false, live: false, payload });
      return state;
    },
    "run.start": (payload, relay) => {
      const run = runs.get(payload.run_id);
      relay.coreEvent("run.started", { state: run.state });
      return execute(relay, run);
    },
    "run.status": (payload) => runs.get(payload.run_id)?.state ?? Promise.reject(new Error(`Run not found: ${payload.run_id}`)),
    "task.artifacts": (payload) => {
      const task = runs.get(payload.run_id)?.state.tasks[payload.task_id];
      if (!task) throw new Error(`Task not found: ${payload.task_id}`);
      if (task.attempts === 0) return { attempt: 0, output: "", stderr: "", validation: "" };
      return {
        attempt: task.attempts,
        output: AGENT_OUTPUT,
        stderr: "warning: <none>",
        validation: "PASS src/reminders.test.ts\n4 passed",
        merge_conflict: "",
        failure_decisions: "",
      };
    },
    "run.pause_admissions": (payload) => {
      const run = runs.get(payload.run_id);
      if (!run?.live) return { changed: false };
      run.paused = true;
      return { changed: true };
    },
    "run.resume_admissions": (payload) => {
      const run = runs.get(payload.run_id);
      if (!run?.live) return { changed: false };
      run.paused = false;
      run.resumed = true;
      return { changed: true };
    },
    "run.abort": (payload, relay) => {
      const run = runs.get(payload.run_id);
      if (!run?.live) return { changed: false, unloaded: [], models_kept_loaded: true };
      for (const task of Object.values(run.state.tasks)) {
        if (!["merged", "failed", "blocked"].includes(task.status)) setStatus(relay, run, task, "failed");
      }
      relay.coreEvent("run.aborted", { run_id: payload.run_id, changed: true, models_unloaded: [] });
      setTimeout(() => finish(relay, run), 0);
      return { changed: true, unloaded: [], models_kept_loaded: true };
    },
    "run.apply": (payload) => {
      const run = runs.get(payload.run_id);
      run.state.applied_branch = "main";
      run.state.applied_commit = "9f3c2a71be0d44e1a2c3";
      return { applied: true, branch: "main", commit: run.state.applied_commit };
    },
  };
  return { table: checkStandIn(table, "The stand-in core"), runs };
}
