import { Gauge, Loader2 } from "lucide-react";
import {
  FLEET_PROFILE_CHECK,
  chartSections,
  fleetLayout,
  fleetMeasurable,
  guideNote,
  measurable,
  overview,
  runCalibration,
  stopCalibration,
  type CalibrationMode,
} from "../../../state/calibration/calibrationPanel";
import { useApp, useAppState, useRefusal } from "../../context";
import { CountdownButtons } from "./MeasurementButtons";
import { ThroughputCharts } from "./ThroughputCharts";

const RUNNING_TIP = "A measurement is already running";
const MODES: Array<{ mode: CalibrationMode; label: string }> = [
  { mode: "quick", label: "Re-measure" },
  { mode: "full", label: "Full calibration" },
];

// How far the loaded models' capacity is measured, the measurements, and
// the measured throughput.
export function CalibrationPanel() {
  const app = useApp();
  const backend = useAppState((state) => state.environment.inference.backend);
  const fleet = useAppState((state) => state.environment.fleet);
  const report = useAppState((state) => state.calibration.report);
  const reportFolder = useAppState((state) => state.calibration.reportFolder);
  const loadProgress = useAppState((state) => state.library.loadProgress);
  const running = useAppState((state) => state.calibration.calibrationRunning);
  const status = useAppState((state) => state.calibration.calibrationStatus);
  const reason = useAppState((state) => state.calibration.measurementReason);
  const countdown = useAppState((state) => state.calibration.measurementCountdown);

  const facts = { backend, fleet, report, loadProgress };
  const note = guideNote(facts);
  const figures = overview(facts);
  const canMeasure = measurable(facts);
  const sections = chartSections(report);
  // Where the client does not carry out a measurement, the buttons stay in view, disabled, with its word.
  const declined = app.client.declined("calibration.start");
  const profileCheck = useAppState((state) => state.environment.checks.find((check) => check.id === FLEET_PROFILE_CHECK));
  const choice = useAppState((state) => (state.activeProject ? state.calibration.fleetChoices[state.activeProject.path] : undefined));
  const layout = fleetLayout(profileCheck, choice);
  const fleetRefused = useRefusal("fleet.calibration.start");
  const fleetWaits = declined ?? fleetRefused ?? (running ? RUNNING_TIP : null);

  return (
    <div className="calibration-panel" role="region" aria-label="Calibration">
      {note && (
        <div className="calibration-note" role="note">
          {note.spinner && <Loader2 size={14} className="spin" />}
          <span>{note.text}</span>
          {note.openSetup && (
            <button type="button" className="button button-small" onClick={() => app.showEnvironment("setup")}>
              Open Setup
            </button>
          )}
        </div>
      )}
      <dl className="calibration-overview">
        <Figure term="Models measured" value={figures.measured} />
        <Figure term="Loaded instances" value={String(figures.loadedInstances)} />
        <Figure term="Together" value={figures.together} />
        <Figure term="Start at" value={figures.startAt} />
        <Figure term="Profile" value={figures.profile} />
      </dl>
      {countdown !== null && !running && (
        <div className="calibration-countdown" role="status" aria-label="Automatic measurement">
          <strong>Measuring in {countdown}s</strong>
          <span className="muted">Korvane waits until you have finished choosing models, then measures the whole set once.</span>
          <CountdownButtons />
        </div>
      )}
      {running && (
        <div className="calibration-running" role="status" aria-label="Calibration progress">
          <Loader2 size={14} className="spin" />
          <div>
            <strong>{reason ? "Measuring the new configuration" : "Calibration is running"}</strong>
            <span className="muted">
              {status ??
                (reason
                  ? `${reason} Korvane started this automatically; stopping it keeps the previous profile.`
                  : "The current sample will stop safely and partial artifacts will remain available.")}
            </span>
          </div>
          <button type="button" className="button button-small button-danger" onClick={() => stopCalibration(app)}>
            Stop calibration
          </button>
        </div>
      )}
      {canMeasure && (
        <div className="calibration-actions">
          <span className="muted">
            {declined ??
              "Korvane measures a new model set automatically. Run a longer sweep only when you want more repetitions and heavier workloads."}
          </span>
          {MODES.map(({ mode, label }) => (
            <button
              key={mode}
              type="button"
              className="button button-small"
              disabled={running || declined !== null}
              title={declined ?? (running ? RUNNING_TIP : undefined)}
              onClick={() => void runCalibration(app, mode)}
            >
              {label}
            </button>
          ))}
        </div>
      )}
      {fleetMeasurable(facts) && (
        <section className="calibration-actions calibration-layout" aria-label="Fleet layout">
          <div>
            <strong>Fleet layout: {layout.text}</strong>
            <span className="muted">{layout.detail}</span>
          </div>
          <button
            type="button"
            className="button button-small"
            disabled={fleetWaits !== null}
            title={fleetWaits ?? undefined}
            onClick={() => void runCalibration(app, "fleet")}
          >
            Fleet calibration
          </button>
        </section>
      )}
      {sections.length > 0 ? (
        <ThroughputCharts sections={sections} reportFolder={reportFolder} />
      ) : (
        <section className="calibration-results" aria-label="Calibration results">
          <Gauge size={16} />
          {running ? (
            <div>
              <strong>Calibration is running</strong>
              <span className="muted">The core saves the measured samples as they come; the chart follows once the run ends.</span>
            </div>
          ) : (
            <div>
              <strong>No calibration loaded</strong>
              <span className="muted">
                Korvane measures automatically after you save a model change; nothing has been measured on this machine yet.
              </span>
            </div>
          )}
        </section>
      )}
    </div>
  );
}

function Figure({ term, value }: { term: string; value: string }) {
  return (
    <div className="calibration-figure">
      <dt>{term}</dt>
      <dd>{value}</dd>
    </div>
  );
}
