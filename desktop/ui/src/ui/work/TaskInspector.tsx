import { X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import type { TaskRuntime } from "../../lib/protocol";
import { heldArtifacts, loadArtifacts, type Artifacts, type ChangeSummary } from "../../state/work/runActions";
import {
  attemptLines,
  changePlace,
  changeText,
  durationText,
  elapsedSeconds,
  isActive,
  overviewFacts,
  retriesOf,
  reviewText,
  statusLabel,
  validationSummary,
} from "../../state/work/runFacts";
import type { WorkItem } from "../../state/work/slice";
import { useApp } from "../context";

const TABS = ["Overview", "Output", "Changes", "Validation", "Events"] as const;
type Tab = (typeof TABS)[number];

export const NO_OUTPUT_YET = "Worker output will appear after the first completed attempt.";

// Agent output is whatever the agent wrote: it is shown as text, never as
// markup. The worker saves it when its attempt ends, so an attempt under way
// has none yet, whichever attempt it is.
export function outputText(artifacts: Artifacts | null, task: TaskRuntime): string {
  const attempt = Number(task.attempts) || 0;
  const running = attempt > 0 && isActive(task);
  // Logs read before this attempt began are an earlier attempt's.
  const earlier = running && typeof artifacts?.attempt === "number" && artifacts.attempt < attempt;
  const joined = artifacts && !earlier ? [artifacts.output, artifacts.stderr].filter((part) => part !== "").join("\n") : "";
  if (joined) return joined;
  if (running) return `Attempt ${attempt} is under way; its output shows here once it ends.`;
  return task.summary || NO_OUTPUT_YET;
}

export function OutputPanel({ artifacts, task }: { artifacts: Artifacts | null; task: TaskRuntime }) {
  return <pre className="plain-text log">{outputText(artifacts, task)}</pre>;
}

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="fact">
      <dt>{label}</dt>
      <dd>{children}</dd>
    </div>
  );
}

function Overview({ task, now }: { task: TaskRuntime; now: number }) {
  const conflict = task.merge_conflict;
  const facts = overviewFacts(task);
  return (
    <div className="inspector-overview">
      <dl className="facts">
        <Fact label="Status">{statusLabel(task)}</Fact>
        <Fact label="Model">{facts.model}</Fact>
        <Fact label="Instance">{task.assigned_instance || "—"}</Fact>
        <Fact label="Reviewer">{facts.reviewer}</Fact>
        <Fact label="Review">{reviewText(task)}</Fact>
        <Fact label="Retries">{retriesOf(task)}</Fact>
        <Fact label="Branch">{task.branch || "—"}</Fact>
        <Fact label="Change">{changeText(task) ?? "—"}</Fact>
        <Fact label="Duration">{durationText(elapsedSeconds(task, now))}</Fact>
      </dl>
      {task.failure && (
        <div className="inspector-block tone-error">
          <h4>Failure decision</h4>
          <p className="inspector-kind">{task.failure_type ? task.failure_type.replace(/_/g, " ") : "failure"}</p>
          <p className="plain-text">{task.failure}</p>
        </div>
      )}
      {conflict && conflict.status !== "resolved" && (
        <div className="inspector-block tone-warning">
          <h4>Manual merge resolution</h4>
          <p>Korvane has not attempted semantic conflict resolution.</p>
          <p>Resolve and test the intended combined behavior in the isolated worktree.</p>
          <dl className="facts">
            <Fact label="Resolution worktree">{conflict.resolution_worktree || "—"}</Fact>
            <Fact label="Resolution branch">{conflict.resolution_branch || "—"}</Fact>
            <Fact label="Conflicting files">{conflict.conflicting_files?.length ? conflict.conflicting_files.join(", ") : "Run git status"}</Fact>
            <Fact label="Related tasks">{conflict.related_tasks?.length ? conflict.related_tasks.join(", ") : task.spec.id}</Fact>
          </dl>
          {conflict.preparation_error && <p className="inspector-warning">{conflict.preparation_error}</p>}
          {(conflict.manual_steps?.length ?? 0) > 0 && (
            <ol className="inspector-steps">
              {conflict.manual_steps!.map((step, index) => (
                <li key={index}>{step}</li>
              ))}
            </ol>
          )}
        </div>
      )}
      {task.reviewer_reason && (
        <div className="inspector-block">
          <h4>Reviewer decision</h4>
          <p className="plain-text">{task.reviewer_reason}</p>
        </div>
      )}
      <div className="inspector-block">
        <h4>Routing</h4>
        <p>{facts.routing}</p>
      </div>
      <div className="inspector-block">
        <h4>Acceptance criteria</h4>
        <ul className="inspector-criteria">
          {task.spec.acceptance_criteria.map((criterion, index) => (
            <li key={index}>{criterion}</li>
          ))}
        </ul>
      </div>
    </div>
  );
}

function ValidationTab({ task, artifacts }: { task: TaskRuntime; artifacts: Artifacts | null }) {
  const summary = validationSummary(task);
  return (
    <div>
      <h4>{summary.title}</h4>
      <p>{summary.detail}</p>
      {artifacts?.validation && <pre className="plain-text log">{artifacts.validation}</pre>}
    </div>
  );
}

function EventsTab({ task }: { task: TaskRuntime }) {
  const lines = attemptLines(task);
  if (lines.length === 0) {
    return (
      <div>
        <h4>No worker events yet</h4>
        <p>Attempt and routing history will appear here.</p>
      </div>
    );
  }
  return (
    <ul className="inspector-events">
      {lines.map((line, index) => (
        <li key={index}>{line}</li>
      ))}
    </ul>
  );
}

function ChangesTab({ task, changes }: { task: TaskRuntime; changes: ChangeSummary | null | undefined }) {
  if (!changes) {
    const where = changePlace(task);
    const counted = changeText(task);
    return (
      <div>
        <dl className="facts">
          <Fact label="Worktree">{where.worktree}</Fact>
          <Fact label="Branch">{where.branch}</Fact>
          {counted && <Fact label="Change">{counted}</Fact>}
        </dl>
        <p className="facts-note">{where.note}</p>
      </div>
    );
  }
  return (
    <div className="change-summary">
      <p className="facts-note">
        <span className="tone-success">+{changes.added}</span> / <span className="tone-error">−{changes.removed}</span>
      </p>
      <ul className="inspector-criteria">
        {changes.files.map((file) => (
          <li key={file}>Modified {file}</li>
        ))}
      </ul>
    </div>
  );
}

export function TaskInspector({ item, task, now, onClose }: { item: WorkItem; task: TaskRuntime; now: number; onClose: () => void }) {
  const app = useApp();
  const [tab, setTab] = useState<Tab>("Overview");
  const [loaded, setArtifacts] = useState<Artifacts | null>(null);
  const runId = item.activeRun?.run_id ?? "";
  const taskId = task.spec.id;
  const status = String(task.status);
  // Artifacts the client holds are read as the task stands; the others are
  // asked for on the tabs that show logs.
  const held = heldArtifacts(app, item.project.path, runId, taskId);
  const artifacts = held ?? loaded;
  const wantsLogs = (tab === "Output" || tab === "Validation") && held === undefined;

  useEffect(() => {
    if (!wantsLogs || !runId) return undefined;
    let current = true;
    void loadArtifacts(app, item.project.path, runId, taskId).then((answer) => {
      if (current) setArtifacts(answer);
    });
    return () => {
      current = false;
    };
  }, [app, wantsLogs, tab, item.project.path, runId, taskId, status, task.attempts]);

  return (
    <section className="inspector" aria-label="Worker inspector">
      <header className="inspector-head">
        <div>
          <p className="eyebrow">WORKER INSPECTOR</p>
          <h3>{task.spec.title}</h3>
        </div>
        <button type="button" className="icon-button" aria-label="Close inspector" onClick={onClose}>
          <X size={15} />
        </button>
      </header>
      <div className="tabs" role="tablist">
        {TABS.map((name) => (
          <button
            key={name}
            type="button"
            role="tab"
            aria-selected={tab === name}
            className={`tab ${tab === name ? "is-selected" : ""}`}
            onClick={() => setTab(name)}
          >
            {name}
          </button>
        ))}
      </div>
      <div className="inspector-body" role="tabpanel">
        {tab === "Overview" && <Overview task={task} now={now} />}
        {tab === "Output" && <OutputPanel artifacts={artifacts} task={task} />}
        {tab === "Changes" && <ChangesTab task={task} changes={artifacts?.changes} />}
        {tab === "Validation" && <ValidationTab task={task} artifacts={artifacts} />}
        {tab === "Events" && <EventsTab task={task} />}
      </div>
    </section>
  );
}
