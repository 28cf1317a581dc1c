// Small run states for tests: tasks by id, status and dependencies.
import type { RunState, TaskRuntime } from "../lib/protocol";

export function task(id: string, status: string, dependsOn: string[] = [], extra: Partial<TaskRuntime> = {}): TaskRuntime {
  return {
    spec: {
      id,
      title: `Task ${id}`,
      description: "d",
      depends_on: dependsOn,
      acceptance_criteria: [],
      files_hint: [],
      risk: "medium",
      complexity: "medium",
      preferred_tier: "auto",
    },
    status,
    ...extra,
  };
}

export function runOf(tasks: TaskRuntime[], extra: Partial<RunState> = {}): RunState {
  return {
    run_id: "run-1",
    goal: "Goal",
    repository: "/work/alpha",
    integration_branch: "korvane-run-1-integration",
    scheduler: "adaptive",
    target_concurrency: 2,
    parallel_limit: 4,
    tasks: Object.fromEntries(tasks.map((entry) => [entry.spec.id, entry])),
    ...extra,
  };
}
