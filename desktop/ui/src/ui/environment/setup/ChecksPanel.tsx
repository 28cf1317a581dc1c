import { AlertTriangle, CheckCircle2, RefreshCw, XCircle } from "lucide-react";
import { useState } from "react";
import type { Check } from "../../../lib/protocol";
import { recheck } from "../../../state/setup/setupActions";
import { CHECK_BADGES, checkGroups, nextCheck } from "../../../state/setup/setupCenter";
import { useApp, useAppState } from "../../context";

const LEVEL_TONES: Record<Check["level"], string> = { PASS: "tone-success", WARN: "tone-warning", FAIL: "tone-error" };

function LevelIcon({ level }: { level: Check["level"] }) {
  if (level === "PASS") return <CheckCircle2 size={15} className="tone-success-text" aria-label="Passing" />;
  if (level === "WARN") return <AlertTriangle size={15} className="check-warn-icon" aria-label="Warning" />;
  return <XCircle size={15} className="tone-error-text" aria-label="Failing" />;
}

// The doctor's checks under their stages: what needs attention, or all of them.
export function ChecksPanel() {
  const app = useApp();
  const checks = useAppState((state) => state.environment.checks);
  const actionState = useAppState((state) => state.setup.actionState);
  const project = useAppState((state) => state.activeProject !== null);
  const [showAll, setShowAll] = useState(false);
  const groups = checkGroups(checks, showAll, project);
  const next = nextCheck(checks);
  return (
    <section className="panel checks-panel" aria-label="Checks">
      <div className="panel-head">
        <h3>Checks</h3>
        <div className="panel-actions">
          {checks.length > 0 && (
            <button type="button" className="button button-small" onClick={() => setShowAll(!showAll)}>
              {showAll ? "Show only attention" : `Show all ${checks.length} checks`}
            </button>
          )}
          <button type="button" className="button button-small" disabled={actionState !== "idle"} onClick={() => void recheck(app)}>
            <RefreshCw size={12} className={actionState === "checking" ? "spin" : undefined} />
            {actionState === "checking" ? "Checking…" : "Re-check"}
          </button>
        </div>
      </div>
      {groups.length === 0 ? (
        <p className="muted checks-empty">Nothing needs attention. Open the full list to see what was checked.</p>
      ) : (
        groups.map((group) => (
          <div key={group.stage} className="check-group">
            <h4>{group.stage}</h4>
            {group.placeholder && <p className="muted check-placeholder">{group.placeholder}</p>}
            <ul>
              {group.checks.map((check, index) => (
                <li key={`${check.name}-${index}`} className={`check-row level-${check.level.toLowerCase()}`}>
                  <LevelIcon level={check.level} />
                  <div className="check-row-text">
                    <strong>
                      {check.name}
                      {check === next && <span className="check-next">next</span>}
                    </strong>
                    <span className="check-detail" title={check.detail}>
                      {check.detail}
                    </span>
                    {check.level !== "PASS" && check.remedy && <span className="check-remedy">{check.remedy}</span>}
                  </div>
                  <span className={`badge ${LEVEL_TONES[check.level]}`}>{CHECK_BADGES[check.level]}</span>
                </li>
              ))}
            </ul>
          </div>
        ))
      )}
      <p className="panel-note">
        A safe repair may configure the selected local backend and model. Software and model downloads always require explicit
        approval.
      </p>
    </section>
  );
}
