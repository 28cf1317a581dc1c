import { Plus, Trash2 } from "lucide-react";
import { memo, useEffect, useState } from "react";
import { ANY_TIER, TIERS, type Plan, type TaskSpec } from "../../lib/protocol";
import {
  addTask,
  complexityTone,
  deleteTask,
  cycleReason,
  dependencySummary,
  joinCriteria,
  setDependency,
  splitCriteria,
  updateTask,
} from "../../state/work/planEditing";
import { place } from "../../state/work/runFacts";
import { Badge } from "./Badge";

const TIER_CHOICES: Array<{ value: TaskSpec["preferred_tier"]; label: string }> = [
  { value: ANY_TIER, label: "Auto" },
  { value: TIERS.fast, label: "Fast" },
  { value: TIERS.strong, label: "Strong" },
];

// The criteria field keeps what the user types (a trailing ";" included)
// while the plan gets the trimmed pieces on every edit.
function CriteriaField({ criteria, locked, onChange }: { criteria: string[]; locked: boolean; onChange: (next: string[]) => void }) {
  const joined = joinCriteria(criteria);
  const [text, setText] = useState(joined);
  useEffect(() => {
    setText((current) => (joinCriteria(splitCriteria(current)) === joined ? current : joined));
  }, [joined]);
  return (
    <input
      className="field"
      value={text}
      placeholder="Separate criteria with semicolons"
      readOnly={locked}
      disabled={locked}
      onChange={(event) => {
        setText(event.target.value);
        onChange(splitCriteria(event.target.value));
      }}
    />
  );
}

interface TaskCardProps {
  plan: Plan;
  task: TaskSpec;
  index: number;
  locked: boolean;
  onChange: (plan: Plan) => void;
}

const TaskCard = memo(function TaskCard({ plan, task, index, locked, onChange }: TaskCardProps) {
  const change = (fields: Partial<TaskSpec>) => onChange(updateTask(plan, task.id, fields));
  const others = plan.tasks.filter((other) => other.id !== task.id);
  return (
    <li className="plan-task" data-task-id={task.id}>
      <div className="plan-task-head">
        <span className="plan-task-place">{place(index)}</span>
        <input
          className="field plan-task-title"
          aria-label="Task title"
          value={task.title}
          readOnly={locked}
          disabled={locked}
          onChange={(event) => change({ title: event.target.value })}
        />
        <Badge tone={complexityTone(task.complexity)}>{task.complexity} complexity</Badge>
        <Badge tone={task.preferred_tier === TIERS.strong ? "accent" : "neutral"}>{task.preferred_tier} tier</Badge>
        {!locked && (
          <button
            type="button"
            className="icon-button"
            aria-label={`Delete ${task.title}`}
            title={`Delete ${task.title}`}
            disabled={plan.tasks.length <= 1}
            onClick={() => onChange(deleteTask(plan, task.id))}
          >
            <Trash2 size={14} />
          </button>
        )}
      </div>
      <textarea
        className="field plan-task-description"
        aria-label="Description"
        rows={2}
        value={task.description}
        readOnly={locked}
        disabled={locked}
        onChange={(event) => change({ description: event.target.value })}
      />
      <div className="plan-task-grid">
        <label className="plan-field">
          <span>Acceptance criteria</span>
          <CriteriaField criteria={task.acceptance_criteria} locked={locked} onChange={(next) => change({ acceptance_criteria: next })} />
        </label>
        <label className="plan-field plan-field-tier">
          <span>Preferred model tier</span>
          <select
            className="field"
            value={task.preferred_tier}
            disabled={locked}
            onChange={(event) => change({ preferred_tier: event.target.value as TaskSpec["preferred_tier"] })}
          >
            {TIER_CHOICES.map((tier) => (
              <option key={tier.value} value={tier.value}>
                {tier.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      {plan.tasks.length > 1 && (
        <details className="plan-deps">
          <summary>{dependencySummary(plan, task)}</summary>
          <div className="plan-deps-list">
            {others.map((other) => {
              const checked = task.depends_on.includes(other.id);
              const cycle = checked ? null : cycleReason(plan, task.id, other.id);
              return (
                <label key={other.id} className={`check ${cycle ? "is-refused" : ""}`} title={cycle ?? undefined}>
                  <input
                    type="checkbox"
                    checked={checked}
                    disabled={locked || cycle !== null}
                    onChange={(event) => onChange(setDependency(plan, task.id, other.id, event.target.checked))}
                  />
                  <span>{other.title}</span>
                  {cycle && <span className="check-note">{cycle}</span>}
                </label>
              );
            })}
          </div>
        </details>
      )}
    </li>
  );
});

export function PlanEditor({ plan, locked, onChange }: { plan: Plan; locked: boolean; onChange: (plan: Plan) => void }) {
  return (
    <div className="plan-editor">
      <ol className="plan-tasks">
        {plan.tasks.map((task, index) => (
          <TaskCard key={task.id} plan={plan} task={task} index={index} locked={locked} onChange={onChange} />
        ))}
      </ol>
      {!locked && (
        <button type="button" className="button button-small plan-add" onClick={() => onChange(addTask(plan))}>
          <Plus size={13} />
          Add task
        </button>
      )}
    </div>
  );
}
