import { ChevronDown, Lock, Send, Square } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { SCHEDULERS, runComplete } from "../../lib/protocol";
import { serverOutage } from "../../state/environment/checks";
import { CONFIGURE_MODELS, changeCombination, combinationLabel, loadingLabel } from "../../state/combinations/combinations";
import { runFacts } from "../../state/work/runFacts";
import {
  SCHEDULER_MODES,
  adaptiveNote,
  adaptiveStart,
  clampStart,
  composerPlaceholder,
  lockedText,
  measuredStart,
  modeChip,
  runActive,
  sendLabel,
  sendPlanning,
  settleAgentLimit,
  stopPlanning,
  typeAgentLimit,
} from "../../state/work/conversation";
import type { WorkItem } from "../../state/work/slice";
import { hasContent } from "../../state/work/workItems";
import { useApp, useAppState } from "../context";
import { modifierName } from "../../state/dialogs/palette";
import { MAC } from "../frame/shortcuts";

function ModeOptions() {
  const app = useApp();
  const mode = useAppState((state) => state.settings.schedulerMode);
  const limit = useAppState((state) => state.settings.agentLimit);
  const start = useAppState((state) => state.settings.startCount);
  const measured = useAppState(measuredStart);
  const [limitText, setLimitText] = useState(String(limit));
  const [startText, setStartText] = useState(start === null ? "" : String(start));
  return (
    <div className="mode-options" role="dialog" aria-label="Run options">
      <div className="mode-list" role="radiogroup" aria-label="Scheduler mode">
        {SCHEDULER_MODES.map((entry) => (
          <label key={entry.value} className={`mode ${mode === entry.value ? "is-selected" : ""}`}>
            <input
              type="radio"
              name="scheduler-mode"
              value={entry.value}
              checked={mode === entry.value}
              onChange={() => app.set({ settings: { schedulerMode: entry.value } })}
            />
            <span className="mode-title">{entry.title}</span>
            <span className="mode-detail">{entry.detail}</span>
          </label>
        ))}
      </div>
      <label className="mode-number">
        <span>Maximum agents</span>
        <input
          className="field"
          type="number"
          min={1}
          max={64}
          value={limitText}
          onChange={(event) => {
            setLimitText(event.target.value);
            typeAgentLimit(app, event.target.value);
          }}
          onBlur={() => {
            const held = settleAgentLimit(app);
            setLimitText(String(app.state.settings.agentLimit));
            setStartText(held === null ? "" : String(held));
          }}
        />
      </label>
      {mode === SCHEDULERS.adaptive && (
        <>
          <label className="mode-number">
            <span>Start with</span>
            <input
              className="field"
              type="number"
              min={1}
              max={limit}
              placeholder="measured"
              value={startText}
              onChange={(event) => {
                setStartText(event.target.value);
                app.set({ settings: { startCount: clampStart(event.target.value, app.state.settings.agentLimit) } });
              }}
              onBlur={() => setStartText(app.state.settings.startCount === null ? "" : String(app.state.settings.startCount))}
            />
          </label>
          <p className="mode-note">{adaptiveNote(adaptiveStart(start, limit, measured), limit)}</p>
        </>
      )}
    </div>
  );
}

function CombinationSelect({ disabled }: { disabled: boolean }) {
  const app = useApp();
  const fleet = useAppState((state) => state.environment.fleet);
  const chosen = useAppState((state) => state.combinations.combinationId);
  const switching = useAppState((state) => state.combinations.switchingCombination);
  const progress = useAppState((state) => state.library.loadProgress);
  const serverDown = useAppState((state) => serverOutage(state.environment.checks)?.backend ?? null);
  const combinations = fleet?.combinations ?? [];
  const busy = switching || progress !== null;
  return (
    <label className="combination">
      <span className="sr-only">Model combination</span>
      <select
        className="field combination-select"
        aria-label="Model combination"
        value={busy ? "__busy__" : (chosen ?? "")}
        disabled={disabled || busy}
        onChange={(event) => {
          const value = event.target.value;
          if (value === CONFIGURE_MODELS) {
            app.showEnvironment("models");
            return;
          }
          void changeCombination(app, value === "" ? null : value);
        }}
      >
        {busy && <option value="__busy__">{progress ? loadingLabel(progress) : "Updating models…"}</option>}
        <option value="">{chosen ? "No model environment" : "Select model environment… (required)"}</option>
        {combinations.map((combination) => (
          <option key={combination.id} value={combination.id}>
            {combinationLabel(combination, fleet, serverDown)}
          </option>
        ))}
        <option value={CONFIGURE_MODELS}>+ Create / configure models…</option>
      </select>
    </label>
  );
}

export function Composer({ item }: { item: WorkItem }) {
  const app = useApp();
  const project = useAppState((state) => state.activeProject);
  const chosen = useAppState((state) => state.combinations.combinationId);
  const switching = useAppState((state) => state.combinations.switchingCombination);
  const loading = useAppState((state) => state.library.loadProgress !== null);
  const mode = useAppState((state) => state.settings.schedulerMode);
  const limit = useAppState((state) => state.settings.agentLimit);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);

  const planning = item.planStartedAt !== null;
  const active = runActive(item);
  const complete = item.activeRun !== null && runComplete(item.activeRun);
  const runningHere = useAppState((state) => item.activeRun !== null && state.work.runsHere.includes(item.activeRun.run_id));
  const stopped = item.activeRun !== null && runFacts(item.activeRun, runningHere).stopped;
  const content = hasContent(item) || planning;
  const facts = { hasContent: content, planning, active, complete, stopped };
  const canSend =
    item.goal.trim() !== "" && project !== null && chosen !== null && !item.busy && !active && !switching && !loading;

  useEffect(() => {
    field.current?.focus();
  }, [item.id]);
  useEffect(() => {
    if (planning || active) setOptionsOpen(false);
  }, [planning, active]);

  const send = () => {
    if (canSend) void sendPlanning(app);
  };
  // Where planning is not the core's, the word on how it plans.
  const remark = app.client.remark("plan.generate");

  return (
    <div className="composer">
      {optionsOpen && !active && <ModeOptions />}
      <div className="composer-box">
        <label htmlFor="development-goal" className="sr-only">
          Development goal
        </label>
        <textarea
          id="development-goal"
          ref={field}
          className="composer-goal"
          rows={content ? 2 : 5}
          value={item.goal}
          placeholder={composerPlaceholder(facts, item.plan !== null)}
          disabled={planning || active}
          onChange={(event) => app.updateWorkItem(item.id, { goal: event.target.value })}
          onKeyDown={(event) => {
            if (event.key === "Enter" && (event.metaKey || event.ctrlKey)) {
              event.preventDefault();
              send();
            }
          }}
        />
        <div className="composer-bar">
          <button
            type="button"
            className="chip"
            aria-expanded={optionsOpen}
            disabled={planning || active}
            onClick={() => setOptionsOpen((open) => !open)}
          >
            {modeChip(mode, limit)}
            <ChevronDown size={13} />
          </button>
          <CombinationSelect disabled={planning || active} />
          <span className="composer-project" title={project?.path}>
            {project?.name}
          </span>
          <span className="composer-spacer" />
          {active ? (
            <span className="composer-locked">
              <Lock size={13} />
              {lockedText(facts)}
            </span>
          ) : planning ? (
            <button type="button" className="button" onClick={() => stopPlanning(app, item.id)}>
              <Square size={12} />
              Stop
            </button>
          ) : (
            <button type="button" className="button button-primary" disabled={!canSend} onClick={send}>
              <Send size={14} />
              {sendLabel(facts, item.plan !== null)}
            </button>
          )}
        </div>
      </div>
      {remark && <p className="composer-remark">{remark}</p>}
      <p className="composer-hint">{modifierName(MAC)}↩ to send · every worker runs in an isolated Git worktree</p>
    </div>
  );
}
