import { ChevronDown, ChevronRight, Loader2, Pause, Play, RotateCcw, ServerOff, Square, Upload } from "lucide-react";
import { Fragment, memo, useMemo, useRef, useState } from "react";
import type { RunState, TaskRuntime } from "../../lib/protocol";
import { serverOutage } from "../../state/environment/checks";
import { applyRun, abortRun, resumeRun, toggleAdmissions } from "../../state/work/runActions";
import {
  STAGES,
  STAGE_LABELS,
  boardActions,
  boardServerNotice,
  boardCounts,
  boardTitle,
  clockRuns,
  dependencyWaves,
  durationText,
  elapsedSeconds,
  isActive,
  latestSteps,
  place,
  runClock,
  runFacts,
  spacedStatus,
  stageStrip,
  statusLabel,
  statusTone,
  taskOrder,
  waveHead,
} from "../../state/work/runFacts";
import type { WorkItem } from "../../state/work/slice";
import { useApp, useAppState } from "../context";
import { Badge } from "./Badge";
import { useNow } from "./hooks";
import { TaskInspector } from "./TaskInspector";
import { useDrawnNearView } from "./threadView";

function StageStrip({ task }: { task: TaskRuntime }) {
  const status = String(task.status);
  const marks = stageStrip(task);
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
  // What the task does now: its newest step in the feed while it is worked
  // on, else what the core recorded.
  activity: string | null | undefined;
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
    x.files_changed === y.files_changed &&
    x.failure_type === y.failure_type &&
    x.spec.title === y.spec.title &&
    a.activity === b.activity &&
    x.assigned_instance === y.assigned_instance &&
    x.wall_seconds === y.wall_seconds &&
    x.attempt_started_at === y.attempt_started_at &&
    x.started_at === y.started_at &&
    x.ended_at === y.ended_at
  );
}

const TaskRow = memo(function TaskRow({ task, activity, index, now, open, onToggle }: TaskRowProps) {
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
        <StageStrip task={task} />
        {activity && <span className="task-activity">{activity}</span>}
      </span>
      <span className="task-instance">{task.assigned_instance ?? ""}</span>
      <Badge tone={statusTone(status)}>{statusLabel(task)}</Badge>
      <span className="task-clock">{durationText(elapsedSeconds(task, now))}</span>
    </button>
  );
}, sameRow);

// A row's height as drawn, for the room a block of rows keeps before it is
// drawn: close enough that following the end lands where it will stay.
const ROW_PX = 58;
const ACTIVITY_PX = 21;

function estimatedHeight(tasks: TaskRuntime[]): number {
  return tasks.reduce((sum, task) => sum + ROW_PX + (task.activity ? ACTIVITY_PX : 0), 0);
}

// A wave's rows are drawn in blocks of this many, each once the reader comes
// near it: a wave longer than the view then draws only the rows around the
// reader, and a small wave is one block.
const BLOCK_ROWS = 10;

interface RowsProps {
  order: Map<string, number>;
  steps: Map<string, string>;
  now: number;
  openTask: string | null;
  onToggle: (id: string) => void;
  item: WorkItem;
}

function RowBlock({ tasks, order, steps, now, openTask, onToggle, item }: RowsProps & { tasks: TaskRuntime[] }) {
  const ref = useRef<HTMLDivElement>(null);
  const drawn = useDrawnNearView(ref);
  const height = `${estimatedHeight(tasks)}px`;
  return (
    <div className="task-block" ref={ref} style={drawn ? { containIntrinsicSize: `auto ${height}` } : { height }}>
      {drawn &&
        tasks.map((task) => {
          const id = task.spec.id;
          const activity = (isActive(task) && steps.get(id)) || task.activity;
          return (
            <Fragment key={id}>
              <TaskRow
                task={task}
                activity={activity}
                index={order.get(id) ?? 0}
                now={clockRuns(task) ? now : 0}
                open={openTask === id}
                onToggle={onToggle}
              />
              {openTask === id && <TaskInspector item={item} task={task} now={now} onClose={() => onToggle(id)} />}
            </Fragment>
          );
        })}
    </div>
  );
}

interface WaveProps extends RowsProps {
  wave: TaskRuntime[];
}

// A wave's rows, block by block. Unfolding a wave draws it anew.
function WaveTasks({ wave, ...rows }: WaveProps) {
  const blocks: TaskRuntime[][] = [];
  for (let start = 0; start < wave.length; start += BLOCK_ROWS) blocks.push(wave.slice(start, start + BLOCK_ROWS));
  return (
    <div className="wave-tasks">
      {blocks.map((tasks, index) => (
        <RowBlock key={index} tasks={tasks} {...rows} />
      ))}
    </div>
  );
}

// The room a wave keeps before it is drawn, beside its rows': its head, and
// the margin and border around its rows.
const WAVE_HEAD_PX = 27;
const WAVE_FRAME_PX = 8;

// A wave far from the reader is one empty section of its height until the
// reader comes near: a board of many waves then builds the head and the
// blocks of the waves around the reader only. Once drawn, its blocks draw
// their rows as they come near.
function Wave({ index, ...rows }: WaveProps & { index: number }) {
  const ref = useRef<HTMLElement>(null);
  const drawn = useDrawnNearView(ref);
  const [folded, setFolded] = useState(false);
  if (!drawn) {
    return <section className="wave" ref={ref} style={{ height: `${WAVE_HEAD_PX + WAVE_FRAME_PX + estimatedHeight(rows.wave)}px` }} />;
  }
  const head = waveHead(rows.wave, index);
  return (
    <section className="wave" ref={ref}>
      <button type="button" className="wave-head" aria-expanded={!folded} onClick={() => setFolded((value) => !value)}>
        {folded ? <ChevronRight size={14} /> : <ChevronDown size={14} />}
        <span className="wave-number">Wave {index + 1}</span>
        <span className="wave-title">{head.title}</span>
        <span className="wave-detail">{head.detail}</span>
      </button>
      {!folded && <WaveTasks {...rows} />}
    </section>
  );
}

export function RunBoard({ item, run }: { item: WorkItem; run: RunState }) {
  const app = useApp();
  const runningHere = useAppState((state) => state.work.runsHere.includes(run.run_id));
  const facts = runFacts(run, runningHere);
  const now = runClock(run, facts, useNow(!facts.complete && !facts.stopped));
  const steps = useMemo(() => latestSteps(item.activity), [item.activity]);
  const [openTask, setOpenTask] = useState<string | null>(null);
  const [toggle] = useState(() => (id: string) => setOpenTask((current) => (current === id ? null : id)));
  const waves = dependencyWaves(run);
  const order = taskOrder(run);
  const actions = boardActions(run, facts, item.paused, runningHere);
  // The checks, not a value made from them: a fresh object per read would
  // never settle the store's subscription.
  const checks = useAppState((state) => state.environment.checks);
  const outage = serverOutage(checks);
  const serverNotice = boardServerNotice(outage, facts);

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
                  <button key="retry" type="button" className="button button-primary" disabled={item.busy || action.pending} onClick={() => void resumeRun(app, true)}>
                    {action.pending ? <Loader2 size={14} className="spin" /> : <RotateCcw size={14} />}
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
      {serverNotice && (
        <p className="board-server notice tone-error" role="status">
          <ServerOff size={15} className="notice-icon" />
          <span className="notice-text">{serverNotice}</span>
        </p>
      )}
      <div className="waves">
        {waves.map((wave, index) => (
          <Wave key={index} wave={wave} index={index} order={order} steps={steps} now={now} openTask={openTask} onToggle={toggle} item={item} />
        ))}
      </div>
    </section>
  );
}
