// Edits of the plan the page holds. Nothing goes to the core until the plan is
// saved or run; each edit returns a new plan and leaves the old one alone.
import type { Plan, TaskSpec } from "../lib/protocol";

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

export function setDependency(plan: Plan, id: string, dependency: string, on: boolean): Plan {
  const task = plan.tasks.find((entry) => entry.id === id);
  if (!task || task.depends_on.includes(dependency) === on) return plan;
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
