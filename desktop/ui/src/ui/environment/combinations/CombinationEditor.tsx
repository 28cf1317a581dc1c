import { Layers, Trash2 } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import type { FleetStatus, ModelCombination } from "../../../lib/protocol";
import {
  deleteCombination,
  loadCombination,
  saveCombination,
  unloadCombination,
} from "../../../state/combinations/combinationActions";
import {
  baseSelection,
  cardBadge,
  cardModels,
  combinationSelection,
  defaultName,
  hasPendingInstances,
  loadHeadline,
  loadPercent,
  loadedShare,
  nameToSend,
  pendingHeadline,
  pendingLine,
  roleProblem,
  saveProblem,
  selectionChanged,
  selectionCount,
  type Draft,
  type EditTarget,
} from "../../../state/combinations/combinationEditor";
import { combinationStart } from "../../../state/combinations/combinations";
import { useApp, useAppState, useRefusal } from "../../context";
import { CalibrationPanel } from "./CalibrationPanel";
import { ModelChooser } from "./ModelChooser";

// What of the fleet, when it changes, resets the selection to the base.
const fleetFingerprint = (fleet: FleetStatus | null) =>
  JSON.stringify([fleet?.configured_models ?? [], fleet?.loaded_instances ?? [], fleet?.active_combination_id ?? null]);

export function CombinationEditor({ fleet }: { fleet: FleetStatus }) {
  const app = useApp();
  const saving = useAppState((state) => state.combinations.savingCombination);
  const switching = useAppState((state) => state.combinations.switchingCombination);
  const progress = useAppState((state) => state.library.loadProgress);
  const combinations = fleet.combinations ?? [];
  const active = combinations.find((entry) => entry.id === fleet.active_combination_id) ?? null;

  const [target, setTarget] = useState<EditTarget>({ kind: "active" });
  const [draft, setDraft] = useState<Draft>(() => ({ selection: baseSelection(fleet), changes: {} }));
  const [name, setName] = useState(() => active?.name ?? defaultName(baseSelection(fleet)));
  const [chooserOpen, setChooserOpen] = useState(false);

  const fingerprint = fleetFingerprint(fleet);
  useEffect(() => {
    if (target.kind === "other") return;
    const base = baseSelection(fleet);
    setDraft({ selection: base, changes: {} });
    if (target.kind !== "new") setName(active?.name ?? defaultName(base));
    // The fingerprint stands for the fleet's parts that matter here.
  }, [fingerprint]);

  const edited = target.kind === "other" ? (combinations.find((entry) => entry.id === target.id) ?? null) : null;
  const problem = roleProblem(draft.selection);
  const unsaveable = saveProblem(draft.selection);
  const changed = useMemo(() => selectionChanged(draft, fleet), [draft, fleet]);
  const pending = target.kind !== "other" && (changed || hasPendingInstances(draft));
  const busy = saving || switching || progress !== null;
  // Saving, selecting and unloading change the fleet, which the core keeps
  // as it is while a run is live.
  const runBlock = useRefusal("fleet.combination.select");
  const switchBlock = runBlock ?? (pending ? "Finish or discard the model edits before switching combinations." : undefined);

  const discard = () => {
    setTarget({ kind: "active" });
    const base = baseSelection(fleet);
    setDraft({ selection: base, changes: {} });
    setName(active?.name ?? defaultName(base));
  };

  // The chooser's save goes over the edited or active combination unless
  // it is a new one; the bar's save goes over the active one.
  const save = async (fromChooser: boolean) => {
    const over =
      target.kind === "new" ? null : target.kind === "other" ? edited : fromChooser && !active ? null : active;
    const sent = nameToSend(name, over, baseSelection(fleet));
    // The dialog gives way to the load plan's progress at once.
    if (fromChooser) setChooserOpen(false);
    if (await saveCombination(app, draft, over, sent)) setTarget({ kind: "active" });
  };

  const openChooser = (next: EditTarget, combination: ModelCombination | null = null) => {
    setTarget(next);
    if (next.kind === "other" && combination) {
      setDraft({ selection: combinationSelection(combination), changes: {} });
      setName(combination.name ?? "");
    }
    setChooserOpen(true);
  };

  const activeShare = active ? loadedShare(active, fleet) : "none";
  const activeModels = active?.models ?? [];

  return (
    <div className="combinations">
      <section className="combo-panel" aria-label="Saved combinations">
        <header className="combo-panel-head">
          <Layers size={15} />
          <h2>Saved combinations</h2>
          <span className="muted combo-count">{selectionCount(draft, fleet)}</span>
        </header>
        <div className="combo-library-actions">
          <button
            type="button"
            className="button button-small"
            disabled={busy}
            onClick={() => {
              setDraft({ selection: [], changes: {} });
              setName("New model combination");
              openChooser({ kind: "new" });
            }}
          >
            New combination
          </button>
          <button type="button" className="button button-small" disabled={busy} onClick={() => openChooser({ kind: "active" })}>
            {active ? "Edit models" : "Choose models"}
          </button>
          {active &&
            [
              { shown: activeModels.length > 0 && activeShare !== "all", label: "Load active models", run: loadCombination },
              { shown: activeShare !== "none", label: "Unload active models", run: unloadCombination },
            ]
              .filter((action) => action.shown)
              .map((action) => (
                <button
                  key={action.label}
                  type="button"
                  className="button button-small"
                  disabled={busy || switchBlock !== undefined}
                  title={switchBlock}
                  onClick={() => void action.run(app, active.id)}
                >
                  {action.label}
                </button>
              ))}
          {active && (
            <button
              type="button"
              className="button button-small"
              disabled={busy}
              onClick={() => {
                setName(`${active.name ?? defaultName(draft.selection)} copy`);
                openChooser({ kind: "new" });
              }}
            >
              Duplicate
            </button>
          )}
        </div>
        {combinations.length === 0 ? (
          <p className="muted combo-empty">No combination saved yet. Choose models, then save the set you want to keep.</p>
        ) : (
          <div className="combo-cards">
            {combinations.map((combination) => (
              <CombinationCard
                key={combination.id}
                combination={combination}
                fleet={fleet}
                active={combination.id === active?.id}
                busy={busy}
                switchBlock={switchBlock}
                onEdit={() =>
                  combination.id === active?.id
                    ? openChooser({ kind: "active" })
                    : openChooser({ kind: "other", id: combination.id }, combination)
                }
              />
            ))}
          </div>
        )}
        {!chooserOpen && <StatusLine saving={saving} switching={switching} applying={progress?.total === 0} problem={problem ?? runBlock} />}
        {progress ? (
          // A plan that loads nothing (it only unloads) has no loads to count.
          progress.total > 0 && <LoadBar progress={progress} />
        ) : (
          pending && (
            <div className="combo-pending" role="region" aria-label="Pending model changes">
              <div>
                <strong>{pendingHeadline(draft, fleet)}</strong>
                <span className="muted">{pendingLine(draft)}</span>
              </div>
              <div className="combo-pending-actions">
                <button type="button" className="button button-small" disabled={busy} onClick={discard}>
                  Discard
                </button>
                <button
                  type="button"
                  className="button button-small button-primary"
                  disabled={busy || unsaveable !== null || runBlock !== null}
                  title={unsaveable ?? runBlock ?? undefined}
                  onClick={() => void save(false)}
                >
                  Save combination
                </button>
              </div>
            </div>
          )
        )}
      </section>
      {active && (
        <section className="combo-capacity" aria-label="This combination">
          <span className="combo-eyebrow">THIS COMBINATION</span>
          <div className="combo-capacity-head">
            <h2>Capacity for {active.name ?? active.id}</h2>
            <span className={`badge ${active.capacity === "current" ? "tone-success" : "tone-neutral"}`}>
              {active.capacity === "current" ? "Measured" : "Not measured"}
            </span>
          </div>
          <CalibrationPanel />
        </section>
      )}
      {chooserOpen && (
        <ModelChooser
          fleet={fleet}
          draft={draft}
          setDraft={setDraft}
          name={name}
          setName={setName}
          target={target}
          active={active}
          edited={edited}
          busy={busy}
          onSave={() => void save(true)}
          onCancel={() => {
            setChooserOpen(false);
            discard();
          }}
          onDone={() => {
            setChooserOpen(false);
            if (target.kind === "other") discard();
          }}
        />
      )}
    </div>
  );
}

function StatusLine(props: { saving: boolean; switching: boolean; applying: boolean; problem: string | null }) {
  const { saving, switching, applying, problem } = props;
  const busy = saving || switching || applying;
  const text = saving
    ? "Saving combination…"
    : switching
      ? "Loading the selected combination…"
      : applying
        ? "Applying the model changes…"
        : problem;
  return text ? <p className={`combo-status ${problem && !busy ? "tone-warning" : ""}`}>{text}</p> : null;
}

function LoadBar({ progress }: { progress: { done: number; total: number; model: string | null } }) {
  const app = useApp();
  const percent = loadPercent(progress);
  // Where the client does not carry out a measurement, nothing follows the loads.
  const after = app.client.declined("calibration.start") ?? "Measurement starts on its own as soon as they are all loaded.";
  return (
    <div className="combo-loading" role="status" aria-label="Model load progress">
      <div className="combo-loading-line">
        <strong>{loadHeadline(progress)}</strong>
        <span>{progress.model ?? "Finishing the last one"}</span>
        <span>{percent}%</span>
      </div>
      <div className="combo-progress">
        <div style={{ width: `${percent}%` }} />
      </div>
      <span className="muted">{after}</span>
    </div>
  );
}

interface CardProps {
  combination: ModelCombination;
  fleet: FleetStatus;
  active: boolean;
  busy: boolean;
  switchBlock: string | undefined;
  onEdit: () => void;
}

function CombinationCard({ combination, fleet, active, busy, switchBlock, onEdit }: CardProps) {
  const app = useApp();
  const name = combination.name ?? combination.id;
  const share = loadedShare(combination, fleet);
  const badge = cardBadge(combination, fleet, active);
  const hasModels = (combination.models ?? []).length > 0;
  const switchDisabled = busy || switchBlock !== undefined;
  const safe = combination.safe_max_concurrency;
  const start = combinationStart(combination);
  return (
    <article
      className={`combo-card ${active ? "is-active" : ""}`}
      aria-label={`Use ${name}`}
      data-combination-id={combination.id}
      onClick={() => {
        if (!switchDisabled && !(active && share === "all")) void loadCombination(app, combination.id);
      }}
    >
      <header className="combo-card-head">
        <h3>{name}</h3>
        {badge && <span className={`badge ${share === "all" ? "tone-success" : share === "some" ? "tone-warning" : "tone-info"}`}>{badge}</span>}
      </header>
      <p className="combo-card-models">{cardModels(combination)}</p>
      <footer className="combo-card-foot">
        <span>{combination.capacity === "current" ? "Measured" : "Not measured"}</span>
        {typeof safe === "number" && <span>Safe to {safe}</span>}
        {start !== null && <span>Starts at {start}</span>}
      </footer>
      <div className="combo-card-actions" onClick={(event) => event.stopPropagation()}>
        {hasModels && !(active && share === "all") && (
          <button
            type="button"
            className="button button-small button-primary"
            aria-label={`Load ${name}`}
            disabled={switchDisabled}
            title={switchBlock}
            onClick={() => void loadCombination(app, combination.id)}
          >
            {active ? "Load models" : "Select & Load"}
          </button>
        )}
        {share !== "none" && (
          <button
            type="button"
            className="button button-small"
            aria-label={`Unload ${name}`}
            disabled={switchDisabled}
            title={switchBlock}
            onClick={() => void unloadCombination(app, combination.id)}
          >
            Unload
          </button>
        )}
        <button type="button" className="button button-small" aria-label={`Configure ${name} models`} disabled={busy} onClick={onEdit}>
          Edit models
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label={`Delete ${name}`}
          disabled={busy}
          onClick={() => void deleteCombination(app, combination)}
        >
          <Trash2 size={14} />
        </button>
      </div>
    </article>
  );
}
