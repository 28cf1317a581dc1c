import { Gauge, Loader2 } from "lucide-react";
import { calibrationNotice, stopCalibration } from "../../state/calibration/calibrationPanel";
import { useApp, useAppState } from "../context";
import { CountdownButtons } from "../environment/combinations/MeasurementButtons";

// A measurement seen wherever the user is: the countdown before an automatic
// one, or the running one with its progress, each with its way out. The
// calibration panel says the same where it stands, so the frame stays quiet
// there.
export function CalibrationNotice() {
  const app = useApp();
  // One read per item: the store compares what a selector returns.
  const fleet = useAppState((state) => state.environment.fleet);
  const calibrationRunning = useAppState((state) => state.calibration.calibrationRunning);
  const calibrationStatus = useAppState((state) => state.calibration.calibrationStatus);
  const measurementReason = useAppState((state) => state.calibration.measurementReason);
  const measurementCountdown = useAppState((state) => state.calibration.measurementCountdown);
  const notice = calibrationNotice({ fleet, calibrationRunning, calibrationStatus, measurementReason, measurementCountdown });
  const onPanel = useAppState(
    (state) =>
      state.page === "environment" &&
      state.environmentFocus === "models" &&
      (state.environment.fleet?.combinations ?? []).some((entry) => entry.id === state.environment.fleet?.active_combination_id),
  );
  if (!notice || onPanel) return null;
  const percent = notice.step ? Math.round((notice.step.done / notice.step.total) * 100) : null;
  return (
    <section className="calibration-notice" role="status" aria-label="Calibration">
      {notice.phase === "running" ? <Loader2 size={15} className="spin" /> : <Gauge size={15} />}
      <div className="calibration-notice-text">
        <strong>{notice.title}</strong>
        <span className="muted">{notice.detail}</span>
        {notice.phase === "running" && (
          <div className={`progress-bar${percent === null ? " is-indeterminate" : ""}`} aria-hidden="true">
            <div style={percent === null ? undefined : { width: `${Math.max(4, percent)}%` }} />
          </div>
        )}
      </div>
      <div className="calibration-notice-actions">
        {notice.phase === "countdown" ? (
          <CountdownButtons />
        ) : (
          <button type="button" className="button button-small button-danger" onClick={() => stopCalibration(app)}>
            Stop calibration
          </button>
        )}
        <button type="button" className="button button-small" onClick={() => app.showEnvironment("models")}>
          Details
        </button>
      </div>
    </section>
  );
}
