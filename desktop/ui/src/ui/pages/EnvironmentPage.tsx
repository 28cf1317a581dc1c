import type { EnvironmentFocus } from "../../state/shared/types";
import { useApp, useAppState } from "../context";
import { CombinationsTab } from "../environment/CombinationsTab";
import { ModelLibrary } from "../environment/ModelLibrary";
import { SetupCenter } from "../environment/SetupCenter";

const TABS: Array<{ focus: EnvironmentFocus; label: string; description: string }> = [
  { focus: "setup", label: "Setup", description: "The tools Korvane drives. Installed once, then diagnosed automatically." },
  { focus: "library", label: "Model library", description: "Download, pause, resume, cancel, and remove local model files." },
  {
    focus: "models",
    label: "Model combinations",
    description: "Save complete model setups; selecting one loads its models and matching capacity.",
  },
];

// The environment's three sections under one heading; the focus is kept in the
// page state so that other views can open a section directly.
export function EnvironmentPage() {
  const app = useApp();
  const focus = useAppState((state) => state.environmentFocus);
  const failing = useAppState((state) => state.environment.checks.filter((check) => check.level === "FAIL").length);
  const current = TABS.find((tab) => tab.focus === focus) ?? TABS[0];
  return (
    <div className="page environment-page">
      <header className="page-head">
        <h1>Environment</h1>
        <p>{current.description}</p>
      </header>
      <div className="tabs" role="tablist" aria-label="Environment sections">
        {TABS.map((tab) => (
          <button
            key={tab.focus}
            type="button"
            role="tab"
            aria-selected={tab.focus === current.focus}
            className={tab.focus === current.focus ? "tab active" : "tab"}
            onClick={() => app.showEnvironment(tab.focus)}
          >
            {tab.label}
            {tab.focus === "setup" && failing > 0 && <span className="tab-count">{failing}</span>}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={current.label}>
        {current.focus === "setup" ? <SetupCenter /> : current.focus === "library" ? <ModelLibrary /> : <CombinationsTab />}
      </div>
    </div>
  );
}
