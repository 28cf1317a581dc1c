import { ChevronDown, ChevronRight, History, Loader2, MessageSquare } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/errors";
import type { RunRecord, RunState } from "../../lib/protocol";
import { loadSavedRun, openSavedRun } from "../../state/work/runActions";
import {
  durationText,
  elapsedSeconds,
  oldestFirst,
  pastWorkSummary,
  plannerModel,
  reviewerModel,
  spacedStatus,
  statusLabel,
  statusTone,
  schedulerText,
} from "../../state/work/runFacts";
import { useApp, useAppState } from "../context";
import { Badge } from "./Badge";
import { CapacityGauge } from "./RunDetailRail";

type Detail = { state: "loading" } | { state: "failed"; text: string } | { state: "loaded"; run: RunState };

function localTime(text: string | undefined): string {
  const time = Date.parse(String(text ?? ""));
  return Number.isFinite(time) ? new Date(time).toLocaleString() : String(text ?? "");
}

function SavedRun({ run }: { run: RunState }) {
  const [rail, setRail] = useState(false);
  // The details are the run as it was saved: its clocks stand at that time.
  const saved = Date.parse(String(run.updated_at ?? ""));
  const at = Number.isFinite(saved) ? saved : Date.now();
  return (
    <div className="saved-run">
      <dl className="facts">
        <div className="fact">
          <dt>Run</dt>
          <dd>{run.run_id}</dd>
        </div>
        <div className="fact">
          <dt>Scheduler</dt>
          <dd>
            {schedulerText(run)}
          </dd>
        </div>
        <div className="fact">
          <dt>Updated</dt>
          <dd>{localTime(run.updated_at)}</dd>
        </div>
        {run.applied_commit && (
          <div className="fact">
            <dt>Applied commit</dt>
            <dd>{run.applied_commit.slice(0, 12)}</dd>
          </div>
        )}
      </dl>
      <div className="saved-capacity">
        <h4>Agent capacity &amp; models</h4>
        <p>Limit: {run.parallel_limit} backend max</p>
        <p>Planner: {plannerModel(run)}</p>
        <p>Reviewer: {reviewerModel(run)}</p>
        <button type="button" className="button button-small" onClick={() => setRail((open) => !open)}>
          {rail ? "Hide rail" : "Show rail"}
        </button>
        {rail && <CapacityGauge run={run} running={0} ready={0} />}
      </div>
      <div className="saved-tasks">
        {Object.values(run.tasks ?? {}).map((task) => (
          <details key={task.spec.id} className="saved-task">
            <summary>
              <span className="saved-task-title">{task.spec.title}</span>
              <Badge tone={statusTone(String(task.status))}>{statusLabel(task)}</Badge>
              <span className="task-clock">{durationText(elapsedSeconds(task, at))}</span>
            </summary>
            <p className="plain-text">{task.summary || task.failure_reason || task.failure || "No saved summary."}</p>
            {task.validation_detail && <p>Validation: {task.validation_detail}</p>}
            {task.reviewer_reason && <p>Review: {task.reviewer_reason}</p>}
          </details>
        ))}
      </div>
    </div>
  );
}

function PastRow({ record }: { record: RunRecord }) {
  // The core tells a run that nothing drives from one that runs.
  const status = String(record.status ?? "");
  const app = useApp();
  const [detail, setDetail] = useState<Detail | null>(null);
  const [open, setOpen] = useState(false);
  const load = () => {
    setDetail({ state: "loading" });
    loadSavedRun(app, record.run_id).then(
      (run) => setDetail({ state: "loaded", run }),
      (error: unknown) => setDetail({ state: "failed", text: errorText(error) }),
    );
  };
  const toggle = () => {
    setOpen((value) => !value);
    if (!detail) load();
  };
  // The list says the run moved on (it ended, or merged more): details
  // loaded before are of a run that is no more, and are loaded again.
  const signature = [record.status, record.merged, record.tasks, record.duration_seconds].join("|");
  const shown = useRef(signature);
  useEffect(() => {
    if (shown.current === signature) return;
    shown.current = signature;
    if (open) load();
    else setDetail(null);
  }, [signature]);
  return (
    <li className="past-run">
      <button type="button" className="past-row" aria-expanded={open} onClick={toggle}>
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <span className="past-goal">{record.goal}</span>
        <span className="past-when">
          {localTime(record.created_at)} · {record.scheduler}
        </span>
        <Badge tone={statusTone(status)}>{spacedStatus(status)}</Badge>
        <span className="past-merged">
          {record.merged ?? 0}/{record.tasks ?? 0} merged
        </span>
        <span className="task-clock">{durationText(record.duration_seconds)}</span>
      </button>
      {open && (
        <div className="past-detail">
          {detail?.state === "loading" && (
            <p className="muted">
              <Loader2 size={13} className="spin" /> Loading saved task details…
            </p>
          )}
          {detail?.state === "failed" && <p className="tone-error-text">Could not load this saved run: {detail.text}</p>}
          {detail?.state === "loaded" && <SavedRun run={detail.run} />}
          <div className="past-open">
            <button type="button" className="button button-small" onClick={() => void openSavedRun(app, record)}>
              <MessageSquare size={13} />
              Open as its own chat
            </button>
            <span className="muted">Opening only restores this run. It does not start or repeat any work.</span>
          </div>
        </div>
      )}
    </li>
  );
}

export function PastWorkList({ shownRunId }: { shownRunId: string | null }) {
  const records = useAppState((state) => state.work.pastRuns);
  const [open, setOpen] = useState(false);
  if (!records.some((record) => record.run_id !== shownRunId)) return null;
  const summary = pastWorkSummary(records);
  return (
    <section className="past-work">
      <button type="button" className="past-head" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
        <History size={14} />
        <span className="past-title">Past work</span>
        <Badge tone={summary.badge === "All merged" ? "success" : "neutral"}>{summary.badge}</Badge>
        <span className="past-line">{summary.line}</span>
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
      </button>
      {open && (
        <ol className="past-list">
          {oldestFirst(records).map((record) => (
            <PastRow key={record.run_id} record={record} />
          ))}
        </ol>
      )}
    </section>
  );
}
