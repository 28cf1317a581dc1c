import { ClipboardCopy, FileCog, FolderOpen, HelpCircle, ShieldCheck } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { SCHEDULER_MODES } from "../../state/work/conversation";
import { preferenceValue, type PreferenceKey, type PreferenceValues } from "../../state/settings/settings";
import type { ThemeChoice } from "../../state/settings/slice";
import { NO_UPDATE_FEED_MESSAGE } from "../../state/settings/updates";
import { VERSION } from "../../version";
import { useApp, useAppState } from "../context";

function Panel({ title, badge, children }: { title: string; badge?: string; children: ReactNode }) {
  return (
    <section className="settings-panel" aria-label={title}>
      <header className="settings-panel-head">
        <h2>{title}</h2>
        {badge && <span className="badge">{badge}</span>}
      </header>
      {children}
    </section>
  );
}

function Setting({ title, detail, children }: { title: string; detail: string; children: ReactNode }) {
  return (
    <div className="setting">
      <div className="setting-text">
        <strong>{title}</strong>
        <span>{detail}</span>
      </div>
      <div className="setting-control">{children}</div>
    </div>
  );
}

interface ChoiceProps<T> {
  label: string;
  value: T;
  options: Array<{ value: T; label: string }>;
  disabled?: boolean;
  onChoose: (value: T) => void;
}

// A row of buttons of which one is chosen, read as a radio group.
function Choice<T extends string | boolean>({ label, value, options, disabled, onChoose }: ChoiceProps<T>) {
  return (
    <div className="segmented" role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button
          type="button"
          key={String(option.value)}
          role="radio"
          aria-checked={option.value === value}
          className={option.value === value ? "is-selected" : ""}
          disabled={disabled}
          onClick={() => option.value !== value && onChoose(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

function PreferenceChoice<K extends PreferenceKey>({
  name,
  label,
  options,
}: {
  name: K;
  label: string;
  options: Array<{ value: PreferenceValues[K]; label: string }>;
}) {
  const app = useApp();
  const value = useAppState((state) => preferenceValue(state, name));
  const noProject = useAppState((state) => state.activeProject === null);
  return (
    <Choice
      label={label}
      value={value}
      options={options as Array<{ value: PreferenceValues[K] & (string | boolean); label: string }>}
      disabled={noProject}
      onChoose={(next) => void app.savePreference(name, next)}
    />
  );
}

const KEEP_OR_UNLOAD = [
  { value: false, label: "Keep loaded" },
  { value: true, label: "Unload models" },
];

function RunDefaults() {
  const app = useApp();
  const mode = useAppState((state) => state.settings.schedulerMode);
  const limit = useAppState((state) => state.settings.agentLimit);
  const [limitText, setLimitText] = useState(String(limit));
  // The project's configured values come back at its refresh.
  useEffect(() => setLimitText(String(limit)), [limit]);
  return (
    <Panel title="Run defaults">
      <Setting title="Scheduler" detail="Adaptive is the everyday choice; Serial is useful when debugging.">
        <select className="field" aria-label="Default scheduler" value={mode} onChange={(event) => app.setSchedulerMode(event.target.value as typeof mode)}>
          {SCHEDULER_MODES.map((entry) => (
            <option key={entry.value} value={entry.value}>
              {entry.title}
            </option>
          ))}
        </select>
      </Setting>
      <Setting title="Maximum agents" detail="A ceiling. Korvane may run fewer based on measured local capacity.">
        <input
          className="field settings-number"
          type="number"
          min={1}
          max={64}
          aria-label="Default maximum agents"
          value={limitText}
          onChange={(event) => setLimitText(event.target.value)}
          onBlur={() => {
            app.setAgentLimitText(limitText);
            setLimitText(String(app.state.settings.agentLimit));
          }}
        />
      </Setting>
      <Setting
        title="Start generated plans automatically"
        detail="On starts workers as soon as planning finishes. Off keeps the plan ready for your review and waits for Start run."
      >
        <PreferenceChoice
          name="auto_start_plans"
          label="Automatic plan start"
          options={[
            { value: false, label: "Review first" },
            { value: true, label: "Auto-start" },
          ]}
        />
      </Setting>
      <Setting
        title="When a run finishes"
        detail="Unload local models from memory and VRAM once a run completes or fails, freeing resources for other apps at the cost of reloading them next time."
      >
        <PreferenceChoice name="stop_models_on_finish" label="Stop models on run finish" options={KEEP_OR_UNLOAD} />
      </Setting>
      <Setting
        title="When you stop a run"
        detail="Stopping always ends generation and terminates the workers. Keeping the models loaded lets the next run start immediately, which is usually why a run was stopped."
      >
        <PreferenceChoice name="stop_models_on_stop" label="Stop models when a run is stopped" options={KEEP_OR_UNLOAD} />
      </Setting>
      <Setting
        title="After a completed run"
        detail="Keep the reviewed branch for manual handling, create one local commit, or commit and non-force push that exact commit to origin. Push failures never remove the local commit."
      >
        <PreferenceChoice
          name="completion_action"
          label="Completed run Git action"
          options={[
            { value: "none", label: "No commit" },
            { value: "commit", label: "Local commit" },
            { value: "commit_and_push", label: "Push origin" },
          ]}
        />
      </Setting>
    </Panel>
  );
}

function Updates() {
  const app = useApp();
  const automatic = useAppState((state) => state.settings.automaticUpdates);
  const update = useAppState((state) => state.settings.update);
  const configured = useAppState((state) => state.settings.updaterConfigured);
  const checking = update.status === "checking";
  const installing = update.status === "installing";
  useEffect(() => void app.learnUpdater(), [app]);
  // A build without a release feed can neither check nor install: it says
  // so, and shows no switch or button that would claim otherwise; nor does
  // the panel offer them before the shell has said which build it is.
  if (configured === false || (configured === null && app.native.checksUpdates())) {
    return (
      <Panel title="Updates" badge={`v${VERSION}`}>
        {configured === false && (
          <div className="setting">
            <div className="setting-text">
              <strong>Secure application updates</strong>
              <span role="status" aria-label="Update status">
                {NO_UPDATE_FEED_MESSAGE}
              </span>
            </div>
          </div>
        )}
      </Panel>
    );
  }
  return (
    <Panel title="Updates" badge={`v${VERSION}`}>
      <Setting
        title="Install updates automatically"
        detail="On launch, download and verify newer signed releases in the background. Restart Korvane when convenient to use the installed version."
      >
        <Choice<boolean>
          label="Automatic updates"
          value={automatic}
          options={[
            { value: false, label: "Manual" },
            { value: true, label: "Automatic" },
          ]}
          onChoose={(next) => app.setAutomaticUpdates(next)}
        />
      </Setting>
      <div className="setting">
        <div className="setting-text">
          <strong>Secure application updates</strong>
          <span role="status" aria-label="Update status" data-status={update.status}>
            {update.message}
          </span>
        </div>
        <div className="setting-control">
          <button type="button" className="button" disabled={checking || installing} onClick={() => void app.checkForUpdates()}>
            <ShieldCheck size={15} />
            {checking ? "Checking…" : installing ? "Installing…" : "Check for updates"}
          </button>
        </div>
      </div>
    </Panel>
  );
}

function ProjectFiles() {
  const app = useApp();
  const root = useAppState((state) => state.activeProject?.path ?? null);
  const [copied, setCopied] = useState(false);
  // Where folders cannot be revealed, the two buttons stay in view, disabled, with the word why.
  const revealDeclined = app.native.declined?.("reveal") ?? null;
  return (
    <Panel title="Project files">
      <div className="settings-actions">
        <button type="button" className="button" disabled={!root || revealDeclined !== null} title={revealDeclined ?? undefined} onClick={() => root && void app.reveal(root, "config")}>
          <FileCog size={15} />
          Reveal korvane.toml
        </button>
        <button type="button" className="button" disabled={!root || revealDeclined !== null} title={revealDeclined ?? undefined} onClick={() => root && void app.reveal(root, "logs")}>
          <FolderOpen size={15} />
          Open logs folder
        </button>
        <button type="button" className="button" onClick={() => void app.copyDiagnostics().then(setCopied)}>
          <ClipboardCopy size={15} />
          Copy diagnostics
        </button>
        {copied && <span role="status">Diagnostics copied to the clipboard.</span>}
      </div>
      {root && revealDeclined && <p className="dialog-note">{revealDeclined}</p>}
      {!root && (
        <p className="dialog-note">
          These belong to a project. Choose one in a chat to reveal its configuration and logs, and to change its run defaults.
        </p>
      )}
    </Panel>
  );
}

export function SettingsPage() {
  const app = useApp();
  const theme = useAppState((state) => state.settings.theme);
  return (
    <div className="page settings-page">
      <header className="page-head">
        <h1>Settings</h1>
        <p>Defaults for new runs, appearance, and project files.</p>
      </header>
      <Panel title="Help & Guide">
        <Setting
          title="Interactive product tour"
          detail="Re-open the step-by-step introduction to Korvane, local model fleets, and safe workspaces."
        >
          <button type="button" className="button" onClick={() => app.openOverlay("firstLaunchGuide")}>
            <HelpCircle size={15} />
            Show instructive guide
          </button>
        </Setting>
      </Panel>
      <RunDefaults />
      <Panel title="Appearance">
        <Setting title="Theme" detail="System follows the current desktop appearance.">
          <Choice<ThemeChoice>
            label="Application theme"
            value={theme}
            options={[
              { value: "system", label: "System" },
              { value: "dark", label: "Dark" },
              { value: "light", label: "Light" },
            ]}
            onChoose={(next) => app.setTheme(next)}
          />
        </Setting>
      </Panel>
      <Updates />
      <ProjectFiles />
    </div>
  );
}
