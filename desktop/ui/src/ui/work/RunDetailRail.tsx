import { Loader2 } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { TIERS, type RunState } from "../../lib/protocol";
import { serverOutage } from "../../state/environment/checks";
import { capacityGauge, modelLanes, plannerModel, railState, reviewerModel, runFacts } from "../../state/work/runFacts";
import type { ActivityLine, WorkItem } from "../../state/work/slice";
import { keepLast } from "../../state/work/workItems";
import { useAppState } from "../context";
import { Badge } from "./Badge";

export const FEED_SHOWN = 60;

export function CapacityGauge({ run, running, ready }: { run: RunState; running: number; ready: number }) {
  const gauge = capacityGauge(run, running, ready);
  return (
    <div className="gauge">
      <dl className="gauge-numbers">
        <div>
          <dt>Backend maximum</dt>
          <dd>{gauge.backendMax}</dd>
        </div>
        <div>
          <dt>Current parallel target</dt>
          <dd>{gauge.target}</dd>
        </div>
        <div>
          <dt>Running</dt>
          <dd>{gauge.running}</dd>
        </div>
        <div>
          <dt>Ready</dt>
          <dd>{gauge.ready}</dd>
        </div>
      </dl>
      <div className="gauge-rail" aria-hidden="true">
        <div className="gauge-target" style={{ width: `${gauge.targetWidth}%` }}>
          <div className="gauge-running" style={{ width: `${gauge.runningWidth}%` }} />
        </div>
      </div>
      <div className="gauge-key">
        <span className="key-running">Running agents</span>
        <span className="key-target">Current target</span>
        <span className="key-max">Backend maximum</span>
      </div>
      {gauge.measuringHeadroom && <p className="rail-note">Korvane is measuring headroom before starting another ready task.</p>}
    </div>
  );
}

export function ActivityFeed({ lines, complete }: { lines: ActivityLine[]; complete: boolean }) {
  const ref = useRef<HTMLOListElement>(null);
  const nearEnd = useRef(true);
  const shown = keepLast(lines, FEED_SHOWN);
  // Follows the newest line only when the reader was already at the end.
  useLayoutEffect(() => {
    const list = ref.current;
    if (list && nearEnd.current) list.scrollTop = list.scrollHeight;
  }, [shown]);
  if (shown.length === 0) {
    return complete ? (
      <p className="rail-empty">Steps appear here as workers report them.</p>
    ) : (
      <p className="rail-empty">
        <Loader2 size={13} className="spin" /> Waiting for the first worker step…
      </p>
    );
  }
  return (
    <ol
      className="feed"
      ref={ref}
      onScroll={(event) => {
        const list = event.currentTarget;
        nearEnd.current = list.scrollHeight - list.scrollTop - list.clientHeight <= 120;
      }}
    >
      {shown.map((line) => (
        <li key={line.id} className={`feed-line tone-${line.tone} kind-${line.kind}`} title={line.detail}>
          <span className="feed-time">{line.time}</span>
          {line.taskTitle && <span className="feed-task">{line.taskTitle}</span>}
          <span className="feed-title">{line.title}</span>
          {line.detail && <span className="feed-detail">{line.detail}</span>}
        </li>
      ))}
    </ol>
  );
}

function ModelRoles({ run, stopped }: { run: RunState; stopped: boolean }) {
  const fleet = useAppState((state) => state.environment.fleet);
  const serverDown = useAppState((state) => serverOutage(state.environment.checks) !== null);
  const lanes = modelLanes(run, fleet, { serverDown, stopped });
  return (
    <div className="roles">
      <dl className="role-models">
        <div>
          <dt>Planning</dt>
          <dd>{plannerModel(run)}</dd>
        </div>
        <div>
          <dt>Review</dt>
          <dd>{reviewerModel(run)}</dd>
        </div>
      </dl>
      {lanes.map((lane) => (
        <div key={lane.instanceId} className="lane">
          <div className="lane-head">
            {lane.tier && <Badge tone={lane.tier === TIERS.strong ? "accent" : "info"}>{lane.tier}</Badge>}
            <span className="lane-model">{lane.model}</span>
            <span className="lane-id">{lane.instanceId}</span>
          </div>
          <div className="lane-line">
            <span>
              {lane.running} / {lane.target} coding workers
            </span>
            <span className="lane-roles">
              {lane.roles.map((role) => (
                <Badge key={role}>{role}</Badge>
              ))}
            </span>
          </div>
          <div className="lane-bar" aria-hidden="true">
            <div style={{ width: `${lane.fill}%` }} />
          </div>
          <div className="lane-line lane-state">
            <span>{lane.state}</span>
            {lane.queued !== null && <span>Queue {lane.queued}</span>}
          </div>
        </div>
      ))}
    </div>
  );
}

export function RunDetailRail({ item, run }: { item: WorkItem; run: RunState }) {
  const runningHere = useAppState((state) => state.work.runsHere.includes(run.run_id));
  const facts = runFacts(run, runningHere);
  const timeline = item.controllerEvents;
  return (
    <aside className="rail" aria-label="Run detail">
      <header className="rail-head">
        <p className="eyebrow">RUN DETAIL</p>
        <span className="rail-state">{railState(facts, item.paused)}</span>
      </header>
      <section className="rail-section">
        <h3>Agent capacity</h3>
        <CapacityGauge run={run} running={facts.active} ready={facts.ready} />
        <p className="rail-note">Running agents are not preempted when the target falls.</p>
      </section>
      <section className="rail-section rail-steps">
        <h3>Steps</h3>
        {/* A run no core drives waits for no worker step. */}
        <ActivityFeed lines={item.activity} complete={facts.complete || facts.stopped} />
      </section>
      <section className="rail-section">
        <h3>Model roles</h3>
        <ModelRoles run={run} stopped={facts.stopped} />
      </section>
      <section className="rail-section">
        <h3>Controller timeline</h3>
        {timeline.length === 0 ? (
          <p className="rail-empty">Decisions appear here when pressure changes the target.</p>
        ) : (
          <ol className="timeline">
            {timeline.map((entry, index) => (
              <li key={index}>
                <span className="feed-time">{entry.time}</span>
                <span className="timeline-change">
                  {entry.from} → {entry.to}
                </span>
                <span className="timeline-reason">{entry.reason}</span>
              </li>
            ))}
          </ol>
        )}
      </section>
    </aside>
  );
}
