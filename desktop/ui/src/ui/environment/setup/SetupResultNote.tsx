import { AlertTriangle, CheckCircle2, X, XCircle } from "lucide-react";
import { setupResultNow } from "../../../state/setup/setupOutcome";
import { useApp, useAppState } from "../../context";

const ICONS = { success: CheckCircle2, warning: AlertTriangle, error: XCircle, info: CheckCircle2 } as const;

// Where a pass's progress card stood: what the pass did and what it left,
// until it is dismissed or another pass starts.
export function SetupResultNote() {
  const app = useApp();
  const stored = useAppState((state) => state.setup.setupResult);
  const checks = useAppState((state) => state.environment.checks);
  const active = useAppState((state) => state.setup.setupProgress.active);
  if (!stored || active) return null;
  const result = setupResultNow(stored, checks);
  const Icon = ICONS[result.tone];
  return (
    <div className={`notice setup-result tone-${result.tone}`} role="status" aria-label="Setup result">
      <Icon size={15} className="notice-icon" />
      <div className="notice-text">
        <strong>{result.title}</strong>
        <span className="notice-detail">{result.detail}</span>
      </div>
      <button type="button" className="icon-button" aria-label="Dismiss setup result" onClick={() => app.set({ setup: { setupResult: null } })}>
        <X size={14} />
      </button>
    </div>
  );
}
