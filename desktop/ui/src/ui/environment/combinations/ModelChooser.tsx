import { Minus, Plus } from "lucide-react";
import { useState } from "react";
import { TIERS, type FleetStatus, type ModelCombination } from "../../../lib/protocol";
import { resetSelection } from "../../../state/combinations/combinationActions";
import {
  NAME_LIMIT,
  PLANNING_CONTEXT,
  ROLE_LIST,
  ROLE_NAMES,
  addModel,
  autoAssignPlanner,
  baseSelection,
  changeInstances,
  chooserRows,
  contextAdvice,
  contextText,
  contextTooSmall,
  downloadedModels,
  loadedInstances,
  pendingLoads,
  removeModel,
  roleLine,
  saveProblem,
  rowState,
  setContext,
  setRole,
  setTier,
  type DownloadedModel,
  type Draft,
  type EditTarget,
  type SelectionEntry,
} from "../../../state/combinations/combinationEditor";
import { sizeText } from "../../../state/library/library";
import { useApp, useRefusal } from "../../context";
import { DialogFrame } from "../../dialogs/DialogFrame";
import { useEscape } from "../../keys";

const TOO_SMALL = "This model's maximum context is below the 32,768 tokens a planning request needs.";
const FILTER_FROM = 5;

interface ChooserProps {
  fleet: FleetStatus;
  draft: Draft;
  setDraft: (draft: Draft) => void;
  name: string;
  setName: (name: string) => void;
  target: EditTarget;
  active: ModelCombination | null;
  edited: ModelCombination | null;
  busy: boolean;
  onSave: () => void;
  onCancel: () => void;
  onDone: () => void;
}

function chooserTitle(target: EditTarget, active: ModelCombination | null, edited: ModelCombination | null): string {
  if (target.kind === "new") return "New model combination";
  const named = edited ?? active;
  return named ? `Edit ${named.name ?? named.id}` : "Choose models";
}

// The lead names the Save the user will press: the dialog's own, or, while
// the active combination is edited, the bar's beneath the cards.
export function chooserLead(saveHere: boolean): string {
  return saveHere
    ? "Pick one Primary model, then any Helpers you want beside it. Nothing happens until you press Save — that is when Korvane loads the selection and measures it."
    : "Pick one Primary model, then any Helpers you want beside it. Nothing happens until you save: press Done, then Save combination beneath the cards — that is when Korvane loads the selection and measures it.";
}

// The dialog in which a fleet is built from the downloaded models. Escape
// closes it as Done does.
export function ModelChooser(props: ChooserProps) {
  // Saving and resetting write the fleet, which the core keeps as it is while a run is live.
  const runBlock = useRefusal("fleet.configure");
  const { fleet, draft, setDraft, name, setName, target, active, edited, busy } = props;
  const app = useApp();
  const [filter, setFilter] = useState("");
  const models = downloadedModels(fleet);
  const rows = chooserRows(models, draft, fleet, filter);
  const unsaveable = saveProblem(draft.selection);
  const showName = target.kind !== "active" || !active;
  const noPlanner = draft.selection.length > 0 && !draft.selection.some((entry) => entry.planner);
  useEscape(props.onDone);

  return (
    <DialogFrame
      title={chooserTitle(target, active, edited)}
      description="Select 1 Primary model (for planning & review) and any Helper models (for coding) from scratch. Nothing is loaded until you save."
      onClose={props.onDone}
      className="combo-chooser"
    >
      {showName && (
        <div className="combo-name-row">
          <label className="combo-name">
            <span>Combination name</span>
            <input
              className="field"
              maxLength={NAME_LIMIT}
              placeholder="e.g. Primary Planner + Fast Helpers"
              value={name}
              onChange={(event) => setName(event.target.value)}
            />
          </label>
          {target.kind !== "active" && (
            <button type="button" className="button" onClick={props.onCancel}>
              Cancel
            </button>
          )}
          <button
            type="button"
            className="button button-primary"
            disabled={busy || unsaveable !== null || name.trim() === "" || runBlock !== null}
            title={unsaveable ?? runBlock ?? undefined}
            onClick={props.onSave}
          >
            Save combination
          </button>
        </div>
      )}
      {unsaveable && (
        <div className="combo-problem" role="note">
          <span>{unsaveable}</span>
          {noPlanner && (
            <button
              type="button"
              className="button button-small"
              onClick={() => setDraft({ ...draft, selection: autoAssignPlanner(draft.selection) })}
            >
              Auto-assign Planner
            </button>
          )}
        </div>
      )}
      <section className="combo-downloads" aria-label="Downloaded models">
        <header className="combo-downloads-head">
          <h3>Downloaded models</h3>
          {models.length > FILTER_FROM && (
            <input
              className="field combo-filter"
              aria-label="Filter models"
              placeholder="Filter models"
              value={filter}
              onChange={(event) => setFilter(event.target.value)}
            />
          )}
          {baseSelection(fleet).length > 0 && (
            <button
              type="button"
              className="button button-small"
              disabled={busy || runBlock !== null}
              title={runBlock ?? undefined}
              onClick={() => void resetSelection(app)}
            >
              Reset selection
            </button>
          )}
        </header>
        <p className="muted combo-lead">{chooserLead(showName)}</p>
        {models.length === 0 ? (
          <div className="combo-empty-result">
            <strong>No models downloaded</strong>
            <span className="muted">Download one from Environment → Model library, then return here to assign its role.</span>
          </div>
        ) : rows.length === 0 ? (
          <div className="combo-empty-result">
            <strong>No model matches that filter</strong>
            <span className="muted">Clear the filter to see every downloaded model.</span>
          </div>
        ) : (
          <ul className="combo-rows">
            {rows.map((model) => (
              <ModelRow key={model.model_key} model={model} fleet={fleet} draft={draft} setDraft={setDraft} />
            ))}
          </ul>
        )}
      </section>
      <footer className="dialog-actions">
        <button type="button" className="button button-primary" onClick={props.onDone}>
          Done
        </button>
      </footer>
    </DialogFrame>
  );
}

interface RowProps {
  model: DownloadedModel;
  fleet: FleetStatus;
  draft: Draft;
  setDraft: (draft: Draft) => void;
}

function ModelRow({ model, fleet, draft, setDraft }: RowProps) {
  const key = model.model_key;
  const entry = draft.selection.find((item) => item.model === key) ?? null;
  const small = contextTooSmall(model);
  const instances = loadedInstances(fleet, key).length + pendingLoads(draft.changes, key);
  return (
    <li className={`combo-row ${entry ? "is-selected" : ""}`} data-model-key={key} aria-label={model.display_name ?? key}>
      <div className="combo-row-main">
        <div className="combo-row-text">
          <strong>{model.display_name ?? key}</strong>
          <span className="muted">
            {key} · {sizeText(model.size_bytes)} · {contextText(model)}
          </span>
          {entry && (
            <span className="combo-row-role">
              <span className="badge tone-accent">{entry.tier === TIERS.strong ? "Primary (Planner)" : "Helper (Coder)"}</span>
              <span className="muted">{roleLine(entry)}</span>
            </span>
          )}
        </div>
        <span className="badge combo-state">{rowState(model, draft, fleet)}</span>
        <div className="combo-row-actions">
          {entry ? (
            <>
              <button
                type="button"
                className="button button-small"
                aria-label={`One more instance of ${key}`}
                title={small ? TOO_SMALL : "One more instance of this model, loaded when you save"}
                disabled={small}
                onClick={() => setDraft({ ...draft, changes: changeInstances(draft.changes, fleet, key, 1) })}
              >
                <Plus size={12} /> Instance
              </button>
              {instances > 0 && (
                <button
                  type="button"
                  className="button button-small"
                  aria-label={`One fewer instance of ${key}`}
                  title="One fewer instance of this model, applied when you save"
                  onClick={() => setDraft({ ...draft, changes: changeInstances(draft.changes, fleet, key, -1) })}
                >
                  <Minus size={12} /> Instance
                </button>
              )}
            </>
          ) : (
            ([TIERS.strong, TIERS.fast] as const).map((tier) => {
              const role = tier === TIERS.strong ? "Primary" : "Helper";
              return (
                <button
                  key={tier}
                  type="button"
                  className="button button-small"
                  aria-label={`Use ${key} as ${role}`}
                  title={small ? TOO_SMALL : undefined}
                  disabled={small}
                  onClick={() => setDraft(addModel(draft, fleet, key, tier))}
                >
                  Use as {role}
                </button>
              );
            })
          )}
        </div>
      </div>
      {entry && <RowSettings entry={entry} model={model} fleet={fleet} draft={draft} setDraft={setDraft} />}
    </li>
  );
}

function RowSettings({ entry, model, fleet, draft, setDraft }: RowProps & { entry: SelectionEntry }) {
  const key = entry.model;
  const [contextText, setContextText] = useState(String(entry.contextLength));
  const max = typeof model.max_context_length === "number" ? model.max_context_length : undefined;
  const selection = (next: SelectionEntry[]) => setDraft({ ...draft, selection: next });
  const advice = contextAdvice(entry.contextLength);
  return (
    <div className="combo-row-settings" role="group" aria-label={`Settings of ${key}`}>
      <div className="segmented" role="radiogroup" aria-label={`Role of ${key}`}>
        {([TIERS.strong, TIERS.fast] as const).map((tier) => (
          <button
            key={tier}
            type="button"
            role="radio"
            aria-checked={entry.tier === tier}
            className={entry.tier === tier ? "is-selected" : ""}
            onClick={() => selection(setTier(draft.selection, key, tier))}
          >
            {tier === TIERS.strong ? "Primary" : "Helper"}
          </button>
        ))}
      </div>
      <label className="combo-context">
        <span>Context</span>
        <input
          className="field"
          type="number"
          min={1}
          max={max}
          value={contextText}
          onChange={(event) => {
            setContextText(event.target.value);
            selection(setContext(draft.selection, fleet, key, event.target.value));
          }}
          onBlur={() => setContextText(String(draft.selection.find((item) => item.model === key)?.contextLength ?? PLANNING_CONTEXT))}
        />
      </label>
      {advice && <span className={`combo-context-advice tone-${advice.tone}-text`}>{advice.text}</span>}
      {ROLE_LIST.map((role) => (
        <label key={role} className="combo-switch">
          <input type="checkbox" checked={entry[role]} onChange={(event) => selection(setRole(draft.selection, key, role, event.target.checked))} />
          <span>{ROLE_NAMES[role]}</span>
        </label>
      ))}
      <button
        type="button"
        className="button button-small button-danger"
        title={`Remove ${key} from this project's fleet`}
        onClick={() => setDraft(removeModel(draft, key))}
      >
        Remove
      </button>
    </div>
  );
}
