import { Loader2, Lock, Play, RotateCcw, Save } from "lucide-react";
import { useEffect, useState } from "react";
import { runComplete, type Plan } from "../../lib/protocol";
import { planningText, runActive, savePlan, sendPlanning, startRun } from "../../state/work/conversation";
import { planLock, planStatusLine, runFacts } from "../../state/work/runFacts";
import type { WorkItem } from "../../state/work/slice";
import { useApp, useAppState } from "../context";
import { useNow } from "./hooks";
import { PlanEditor } from "./PlanEditor";

const SLOW_PLANNING_SECONDS = 180;

export function clockSince(startedAt: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - startedAt) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function PlanningTurn({ item }: { item: WorkItem }) {
  const now = useNow(true);
  const startedAt = item.planStartedAt ?? now;
  const steps = item.planActivity;
  const slow = now - startedAt >= SLOW_PLANNING_SECONDS * 1000;
  return (
    <section className="turn planning-turn" aria-label="Planning">
      <div className="planning-head">
        <Loader2 size={16} className="spin" />
        <span className="planning-text">{planningText(item.planProgress)}</span>
        <span className="planning-clock">{clockSince(startedAt, now)}</span>
        {steps.length > 0 && <span className="planning-steps">{steps.length === 1 ? "1 step" : `${steps.length} steps`}</span>}
      </div>
      {steps.length > 0 && (
        <ol className="planning-trail">
          {steps.map((step, index) => (
            <li key={index} className={index === steps.length - 1 ? "is-current" : "is-done"}>
              {step}
            </li>
          ))}
        </ol>
      )}
      <p className="planning-note">
        {slow
          ? "Still working. A smaller planner in Environment → Model combinations is much faster; Korvane waits for the core rather than cutting it off."
          : "Local planning can take a few minutes. Korvane waits for the core rather than cutting it off."}
      </p>
    </section>
  );
}

export function PlanTurn({ item, plan }: { item: WorkItem; plan: Plan }) {
  const app = useApp();
  const chosen = useAppState((state) => state.combinations.combinationId);
  const switching = useAppState((state) => state.combinations.switchingCombination);
  const loading = useAppState((state) => state.library.loadProgress !== null);
  const active = runActive(item);
  const complete = item.activeRun !== null && runComplete(item.activeRun);
  const runId = item.activeRun?.run_id ?? null;
  const [stepsOpen, setStepsOpen] = useState(false);
  // A new run closes the plan's steps again.
  useEffect(() => setStepsOpen(false), [runId]);

  const locked = active || complete;
  const blocked = item.busy || chosen === null || switching || loading;
  const count = plan.tasks.length === 1 ? "1 task" : `${plan.tasks.length} tasks`;
  const runningHere = useAppState((state) => item.activeRun !== null && state.work.runsHere.includes(item.activeRun.run_id));
  const facts = item.activeRun ? runFacts(item.activeRun, runningHere) : null;
  const lock = planLock(active, facts);
  const edit = (next: Plan) => app.updateWorkItem(item.id, { plan: next });
  // Where saving is not carried out, Save stays in view, disabled, with the word why.
  const saveDeclined = app.client.declined("plan.save");

  return (
    <section className="turn plan-turn" aria-label="Plan">
      <header className="plan-head">
        <div>
          <h2>Plan · {count}</h2>
          <p className="plan-status">
            {planStatusLine(active, facts)}
          </p>
        </div>
        <div className="plan-actions">
          {locked ? (
            <>
              <span className="plan-lock">
                <Lock size={12} />
                {lock.mark}
              </span>
              <button type="button" className="button button-small" onClick={() => setStepsOpen((open) => !open)}>
                {stepsOpen ? lock.hide : "Show plan steps"}
              </button>
              {complete && (
                <button type="button" className="button button-small" disabled={blocked} onClick={() => void sendPlanning(app, { fromScratch: true })}>
                  New plan
                </button>
              )}
            </>
          ) : (
            <>
              <button type="button" className="button button-small" disabled={saveDeclined !== null} title={saveDeclined ?? undefined} onClick={() => void savePlan(app)}>
                <Save size={13} />
                Save
              </button>
              <button type="button" className="button button-small" disabled={blocked} onClick={() => void sendPlanning(app, { fromScratch: true })}>
                <RotateCcw size={13} />
                Start over
              </button>
              <button type="button" className="button button-primary" disabled={blocked} onClick={() => void startRun(app)}>
                <Play size={14} />
                Start run
              </button>
            </>
          )}
        </div>
      </header>
      {!locked && saveDeclined && <p className="plan-note">{saveDeclined}</p>}
      {(!locked || stepsOpen) && <PlanEditor plan={plan} locked={locked} onChange={edit} />}
    </section>
  );
}
