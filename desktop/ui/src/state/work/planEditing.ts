// Edits of the plan the page holds. Nothing goes to the core until the plan is
// saved or run; each edit returns a new plan and leaves the old one alone.
import type { Plan, TaskSpec } from "../../lib/protocol";

export function newTaskId(plan: Plan): string {
  const taken = new Set(plan.tasks.map((task) => task.id));
  let n = plan.tasks.length + 1;
  while (taken.has(`task-${n}`)) n += 1;
  return `task-${n}`;
}

export function addTask(plan: Plan): Plan {
  const task: TaskSpec = {
    id: newTaskId(plan),
    title: "New task",
    description: "Describe the intended change.",
    depends_on: [],
    acceptance_criteria: [],
    files_hint: [],
    risk: "medium",
    complexity: "medium",
    preferred_tier: "auto",
  };
  return { ...plan, tasks: [...plan.tasks, task] };
}

// The last task cannot go: a plan holds at least one.
export function deleteTask(plan: Plan, id: string): Plan {
  if (plan.tasks.length <= 1) return plan;
  return {
    ...plan,
    tasks: plan.tasks
      .filter((task) => task.id !== id)
      .map((task) =>
        task.depends_on.includes(id) ? { ...task, depends_on: task.depends_on.filter((dep) => dep !== id) } : task,
      ),
  };
}

export function updateTask(plan: Plan, id: string, change: Partial<TaskSpec>): Plan {
  return { ...plan, tasks: plan.tasks.map((task) => (task.id === id ? { ...task, ...change } : task)) };
}

// The chain of task ids by which `from` already waits for `to` (both ends
// included), or null when it does not. Each task is visited once, so a plan
// that already holds a cycle still answers.
export function waitChain(plan: Plan, from: string, to: string): string[] | null {
  const byId = new Map(plan.tasks.map((task) => [task.id, task]));
  const seen = new Set<string>();
  const walk = (id: string): string[] | null => {
    if (id === to) return [id];
    if (seen.has(id)) return null;
    seen.add(id);
    for (const dependency of byId.get(id)?.depends_on ?? []) {
      const rest = walk(dependency);
      if (rest) return [id, ...rest];
    }
    return null;
  };
  return walk(from);
}

// Why `id` may not run after `dependency`: the dependency already waits for
// it, so the two would wait for each other. Null when the edge is allowed.
export function cycleReason(plan: Plan, id: string, dependency: string): string | null {
  const chain = waitChain(plan, dependency, id);
  if (!chain) return null;
  const title = (taskId: string) => plan.tasks.find((task) => task.id === taskId)?.title ?? taskId;
  return `${title(dependency)} already runs after ${title(id)}${chain.length > 2 ? ` (through ${chain.slice(1, -1).map(title).join(", ")})` : ""}, so this would make a cycle.`;
}

// Ticking a dependency that would close a cycle changes nothing.
export function setDependency(plan: Plan, id: string, dependency: string, on: boolean): Plan {
  const task = plan.tasks.find((entry) => entry.id === id);
  if (!task || task.depends_on.includes(dependency) === on) return plan;
  if (on && cycleReason(plan, id, dependency) !== null) return plan;
  const depends_on = on ? [...task.depends_on, dependency] : task.depends_on.filter((dep) => dep !== dependency);
  return updateTask(plan, id, { depends_on });
}

export function splitCriteria(text: string): string[] {
  return text
    .split(";")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

export function joinCriteria(criteria: string[]): string {
  return criteria.join("; ");
}

export function dependencySummary(plan: Plan, task: TaskSpec): string {
  if (task.depends_on.length === 0) return "No dependencies";
  const titles = task.depends_on.map((dep) => plan.tasks.find((entry) => entry.id === dep)?.title ?? dep);
  return `Runs after ${titles.join(", ")}`;
}

export function complexityTone(complexity: string): "warning" | "success" | "info" {
  if (complexity === "high") return "warning";
  if (complexity === "low") return "success";
  return "info";
}
