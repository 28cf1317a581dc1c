import { ChevronDown, ChevronRight, Loader2, Pause, Play, RotateCcw, Square, Upload } from "lucide-react";
import { memo, useState } from "react";
import type { RunState, TaskRuntime } from "../../lib/protocol";
import { applyRun, abortRun, resumeRun, toggleAdmissions } from "../../state/runActions";
import {
  STAGES,
  STAGE_LABELS,
  boardActions,
  boardCounts,
  boardTitle,
  dependencyWaves,
  durationText,
  elapsedSeconds,
  place,
  runFacts,
  spacedStatus,
  stageStrip,
  statusTone,
  waveHead,
} from "../../state/runFacts";
import type { WorkItem } from "../../state/types";
import { useApp, useAppState } from "../context";
import { Badge } from "./Badge";
import { useNow } from "./hooks";
import { TaskInspector } from "./TaskInspector";

function StageStrip({ status }: { status: string }) {
  const marks = stageStrip(status);
  if (!marks) return <span className="stage-blocked">blocked by a dependency</span>;
  return (
    <span className="stage-strip" aria-label={`stage ${spacedStatus(status)}`}>
      {STAGES.map((stage, index) => (
        <span key={stage} className={`stage is-${marks[index]}`}>
          {STAGE_LABELS[stage] ?? stage}
        </span>
      ))}
    </span>
  );
}

interface TaskRowProps {
  task: TaskRuntime;
  index: number;
  // The clock, given only to tasks whose time is running so the others skip rendering.
  now: number;
  open: boolean;
  onToggle: (id: string) => void;
}

// A row redraws only when what it shows changes, so one task's update on a
// board of hundreds touches one row.
function sameRow(a: TaskRowProps, b: TaskRowProps): boolean {
  const x = a.task;
  const y = b.task;
  return (
    a.index === b.index &&
    a.now === b.now &&
    a.open === b.open &&
    a.onToggle === b.onToggle &&
    x.status === y.status &&
    x.spec.title === y.spec.title &&
    x.activity === y.activity &&
    x.assigned_instance === y.assigned_instance &&
    x.wall_seconds === y.wall_seconds &&
    x.attempt_started_at === y.attempt_started_at
  );
}

const TaskRow = memo(function TaskRow({ task, index, now, open, onToggle }: TaskRowProps) {
  const status = String(task.status);
  return (
    <button
      type="button"
      className={`task-row ${open ? "is-open" : ""}`}
      aria-expanded={open}
      data-task-id={task.spec.id}
      onClick={() => onToggle(task.spec.id)}
    >
      <span className="task-place">{place(index)}</span>
      <span className="task-main">
        <span className="task-title">{task.spec.title}</span>
        <StageStrip status={status} />
        {task.activity && <span className="task-activity">{task.activity}</span>}
      </span>
      <span className="task-instance">{task.assigned_instance ?? ""}</span>
      <Badge tone={statusTone(status)}>{spacedStatus(status)}</Badge>
      <span className="task-clock">{durationText(elapsedSeconds(task, now))}</span>
    </button>
  );
}, sameRow);

function Wave({
  wave,
  index,
  order,
  now,
  openTask,
  onToggle,
  item,
}: {
  wave: TaskRuntime[];
  index: number;
  order: Map<string, number>;
  now: number;
  openTask: string | null;
  onToggle: (id: string) => void;
  item: WorkItem;
}) {
  const [folded, setFolded] = useState(false);
  const head = waveHead(wave, index);
  return (
    <section className="wave">
      <button type="button" className="wave-head" aria-expanded={!folded} onClick={() => setFolded((value) => !value)}>
        {folded ? <ChevronRight size={14} /> : <ChevronDown size={14} />}
        <span className="wave-number">Wave {index + 1}</span>
        <span className="wave-title">{head.title}</span>
        <span className="wave-detail">{head.detail}</span>
      </button>
      {!folded && (
        <div className="wave-tasks">
          {wave.map((task) => {
            const id = task.spec.id;
            const ticking = task.status === "running" || task.status === "retrying";
            return (
              <div key={id} className="task">
                <TaskRow task={task} index={order.get(id) ?? 0} now={ticking ? now : 0} open={openTask === id} onToggle={onToggle} />
                {openTask === id && <TaskInspector item={item} task={task} onClose={() => onToggle(id)} />}
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}

export function RunBoard({ item, run }: { item: WorkItem; run: RunState }) {
  const app = useApp();
  const runningHere = useAppState((state) => state.runsHere.includes(run.run_id));
  const facts = runFacts(run, runningHere);
  const now = useNow(!facts.complete && !facts.stopped);
  const [openTask, setOpenTask] = useState<string | null>(null);
  const [toggle] = useState(() => (id: string) => setOpenTask((current) => (current === id ? null : id)));
  const waves = dependencyWaves(run);
  const order = new Map(Object.keys(run.tasks ?? {}).map((id, index) => [id, index]));
  const actions = boardActions(run, facts, item.paused);

  return (
    <section className="turn run-board" aria-label="Run board">
      <header className="board-head">
        <div>
          <h2 className="board-title">{boardTitle(facts)}</h2>
          <p className="board-counts">{boardCounts(facts)}</p>
        </div>
        <div className="board-actions">
          {actions.map((action) => {
            switch (action.kind) {
              case "resume":
                return (
                  <button key="resume" type="button" className="button button-primary" disabled={item.busy} onClick={() => void resumeRun(app, false)}>
                    <Play size={14} />
                    Resume run
                  </button>
                );
              case "retry":
                return (
                  <button key="retry" type="button" className="button button-primary" disabled={item.busy} onClick={() => void resumeRun(app, true)}>
                    <RotateCcw size={14} />
                    {action.label}
                  </button>
                );
              case "pause":
                return (
                  <button key="pause" type="button" className="button" onClick={() => void toggleAdmissions(app, item.id)}>
                    {action.label === "Pause" ? <Pause size={14} /> : <Play size={14} />}
                    {action.label}
                  </button>
                );
              case "abort":
                return (
                  <button key="abort" type="button" className="button button-danger" onClick={() => void abortRun(app, item.id)}>
                    <Square size={13} />
                    Abort
                  </button>
                );
              case "applied":
                return (
                  <Badge key="applied" tone="success">
                    {action.label}
                  </Badge>
                );
              case "apply":
                return (
                  <button key="apply" type="button" className="button button-primary" disabled={item.busy} onClick={() => void applyRun(app, item.id)}>
                    {item.busy ? <Loader2 size={14} className="spin" /> : <Upload size={14} />}
                    {item.busy ? "Applying…" : "Apply to Workspace"}
                  </button>
                );
              default:
                return null;
            }
          })}
        </div>
      </header>
      <div className="waves">
        {waves.map((wave, index) => (
          <Wave key={index} wave={wave} index={index} order={order} now={now} openTask={openTask} onToggle={toggle} item={item} />
        ))}
      </div>
    </section>
  );
}
