// The calibration panel: what the measured report draws, what the panel
// says about how far the loaded models are measured, running and stopping a
// calibration, and the automatic measurement that follows the fleet after a
// grace period in which the user may still change models.
import { LIMITS } from "../../lib/coreClient";
import { backendName, type CalibrationState, type Check, type CheckId, type FleetStatus } from "../../lib/protocol";
import { perPage, type PageHost } from "../shared/host";
import { refreshEnvironment, refreshProject } from "../environment/refresh";
import type { AppState } from "../shared/types";
import type { CalibrationSlice, FleetChoice } from "./slice";
import type { EnvironmentSlice } from "../environment/slice";
import type { LoadProgress } from "../library/slice";

export type CalibrationMode = "quick" | "full";

// ------------------------------------------------------------ the charts

export interface ChartSection {
  name: string;
  rows: Array<{ concurrency: number; requestsPerSecond: number }>;
}

export const TOGETHER = "All models together";

type Levels = Record<string, { requests_per_second?: unknown } | null | undefined>;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function rowsOf(levels: unknown): ChartSection["rows"] {
  if (!isObject(levels)) return [];
  return Object.entries(levels as Levels)
    .map(([level, record]) => ({
      concurrency: Number(level),
      requestsPerSecond: typeof record?.requests_per_second === "number" ? record.requests_per_second : 0,
    }))
    .filter((row) => Number.isFinite(row.concurrency))
    .sort((a, b) => a.concurrency - b.concurrency);
}

// One section per measured model (or the single model of the older form),
// with the models together first when the report has them; empty ones dropped.
export function chartSections(report: unknown): ChartSection[] {
  if (!isObject(report)) return [];
  const sections: ChartSection[] = [{ name: TOGETHER, rows: rowsOf(report.combined) }];
  if (isObject(report.per_model)) {
    for (const [name, levels] of Object.entries(report.per_model)) sections.push({ name, rows: rowsOf(levels) });
  } else if (typeof report.model === "string") {
    sections.push({ name: report.model, rows: rowsOf(report.aggregate) });
  }
  return sections.filter((section) => section.rows.length > 0);
}

export function chartPeak(sections: ChartSection[]): number {
  return Math.max(0.001, ...sections.flatMap((section) => section.rows.map((row) => row.requestsPerSecond)));
}

// The value axis beside the columns: the peak, its half and zero, each at
// its height in percent of the peak (the columns' own scale).
export function axisTicks(peak: number): Array<{ label: string; percent: number }> {
  const label = (value: number) => (value === 0 ? "0" : value >= 10 ? value.toFixed(0) : value >= 1 ? value.toFixed(1) : value.toFixed(2));
  return [1, 0.5, 0].map((share) => ({ label: label(peak * share), percent: share * 100 }));
}

// A column's height in percent of the peak, never below 4 so a zero shows.
export const columnHeight = (requestsPerSecond: number, peak: number) =>
  Math.max(4, Math.round((requestsPerSecond / peak) * 100));

export function sectionSubtitle(section: ChartSection): string {
  return section.name === TOGETHER
    ? "Every configured model generating at the same time — the situation a run is actually in."
    : "This model on its own, across the concurrency range a run may request.";
}

// ------------------------------------------------------------ the panel's terms

export interface PanelFacts {
  backend: string;
  fleet: FleetStatus | null;
  report: unknown;
  loadProgress: LoadProgress | null;
}

const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];

export function loadedModels(fleet: FleetStatus | null): string[] {
  return [...new Set((fleet?.loaded_instances ?? []).map((instance) => instance.model_key))];
}

export function measuredModels(fleet: FleetStatus | null, report: unknown): string[] {
  const profile = isObject(report) && isObject(report.profile) ? report.profile : null;
  if (profile && Array.isArray(profile.measured_models)) return texts(profile.measured_models);
  return texts(fleet?.calibration?.measured_models);
}

export function pendingModels(fleet: FleetStatus | null): string[] {
  const calibration = fleet?.calibration;
  if (Array.isArray(calibration?.pending_models)) return texts(calibration.pending_models);
  const loaded = new Set(loadedModels(fleet));
  return texts(calibration?.expected_models).filter((key) => !loaded.has(key));
}

export const measurable = (facts: Pick<PanelFacts, "backend" | "fleet">) =>
  facts.backend === "lmstudio" && loadedModels(facts.fleet).length > 0;

export interface GuideNote {
  text: string;
  openSetup: boolean;
  spinner: boolean;
}

// The note above the overview, or none once the set is measured and current.
export function guideNote(facts: PanelFacts): GuideNote | null {
  const { fleet, loadProgress } = facts;
  const calibration = fleet?.calibration;
  if (measurable(facts) && calibration?.state === "current") return null;
  if (facts.backend !== "lmstudio") {
    return {
      text: `Calibration currently requires LM Studio pressure telemetry. Korvane uses safe concurrency bounds for ${backendName(facts.backend)}.`,
      openSetup: true,
      spinner: false,
    };
  }
  if (loadProgress && loadProgress.total > 0) {
    const k = Math.min(loadProgress.total, loadProgress.done + (loadProgress.model ? 1 : 0));
    const current = loadProgress.model ? `: ${loadProgress.model}` : "";
    return {
      text: `Loading ${k} of ${loadProgress.total}${current}. Measurement starts as soon as the set is up.`,
      openSetup: false,
      spinner: true,
    };
  }
  const loaded = loadedModels(fleet);
  const note = (text: string): GuideNote => ({ text, openSetup: false, spinner: false });
  if (loaded.length === 0) {
    return note("No LM Studio LLM is loaded. Choose the models you want above and save; loading and measuring both follow from that.");
  }
  const pending = pendingModels(fleet);
  if (pending.length > 0) {
    const many = pending.length > 1;
    return note(
      `Measured for the models that are running. ${pending.join(", ")} ${many ? "are" : "is"} in the fleet but not loaded — load ${many ? "them" : "it"} in Models and Korvane measures the whole set.`,
    );
  }
  if (calibration?.state === "current") {
    const measured = measuredModels(fleet, facts.report);
    return note(`Measured and current for ${measured.length > 0 ? measured.join(", ") : "the configured models"}.`);
  }
  return note(calibration?.reason || "Measurement starts on its own once the models are loaded.");
}

export interface Overview {
  measured: string;
  loadedInstances: number;
  together: string;
  startAt: string;
  profile: string;
}

function hasCombined(report: unknown): boolean {
  return isObject(report) && isObject(report.combined) && Object.keys(report.combined).length > 0;
}

export function overview(facts: PanelFacts): Overview {
  const { fleet, report } = facts;
  const calibration: CalibrationState | undefined = fleet?.calibration;
  const expected = texts(calibration?.expected_models);
  const measured = measuredModels(fleet, report).length;
  const profile = isObject(report) && isObject(report.profile) ? report.profile : null;
  const start = profile?.recommended_starting_concurrency;
  let profileText: string;
  if (!fleet) profileText = "Not measured";
  else if (calibration?.state === "current" || calibration?.state === "not_required") profileText = "Current";
  else if (calibration?.state === "missing") profileText = "Not measured yet";
  else if (calibration?.state === "stale") profileText = "Re-measuring";
  else profileText = fleet.calibration_stale ? "Recalibration recommended" : "Current";
  return {
    measured: expected.length > 0 ? `${measured} of ${expected.length}` : String(measured),
    loadedInstances: (fleet?.loaded_instances ?? []).length,
    together: hasCombined(report) ? "Measured" : calibration?.topology === "not_required" ? "Single model" : "Not measured",
    startAt: typeof start === "number" ? String(start) : "—",
    profile: profileText,
  };
}

// ------------------------------------------------------------ the fleet layout

// The topology calibration of a project's fleet: which layout of instances
// and workers per instance it chose, measured and checked with the coding
// agent, and stored as the project's fleet.json. The doctor's "Fleet
// profile" check says whether the project has one that still describes the
// machine; the calibration's answer names what it chose.
export interface FleetLayout {
  text: string;
  detail: string;
}

export const FLEET_PROFILE_CHECK: CheckId = "fleet_profile";

const FLEET_LEAD =
  "Fleet calibration tries how many instances and workers per instance this fleet runs best with, and checks the best layouts with the coding agent.";

const counted = (count: unknown, word: string) => {
  const n = typeof count === "number" ? count : 0;
  return `${n} ${word}${n === 1 ? "" : "s"}`;
};

export function fleetLayout(check: Check | undefined, choice: FleetChoice | undefined): FleetLayout {
  if (!check || check.level !== "PASS") return { text: check?.detail || "not measured yet", detail: FLEET_LEAD };
  if (!choice) return { text: check.detail, detail: FLEET_LEAD };
  const { layout } = choice;
  return {
    text: layout
      ? `${layout.id} · ${counted(layout.total_instances, "instance")} · ${counted(layout.total_workers, "worker")}`
      : "no layout could be measured",
    detail: choice.reason || FLEET_LEAD,
  };
}

// What a fleet calibration's answer says it chose.
export function fleetChoice(answer: { recommended_topology?: unknown; selection_reason?: unknown } | null | undefined): FleetChoice {
  const chosen = isObject(answer?.recommended_topology) ? answer.recommended_topology : {};
  const number = (value: unknown) => (typeof value === "number" ? value : undefined);
  return {
    layout:
      typeof chosen.id === "string"
        ? { id: chosen.id, total_instances: number(chosen.total_instances), total_workers: number(chosen.total_workers) }
        : null,
    reason: typeof answer?.selection_reason === "string" ? answer.selection_reason : "",
  };
}

// Shown for an LM Studio fleet, whose layout the topology calibration measures.
export const fleetMeasurable = (facts: Pick<PanelFacts, "backend" | "fleet">) =>
  facts.backend === "lmstudio" && facts.fleet?.enabled === true;

// ------------------------------------------------------------ running one

export type CalibrationKind = CalibrationMode | "fleet";

const KIND_TITLES: Record<CalibrationKind, string> = { quick: "Quick", full: "Full", fleet: "Fleet" };

// Runs a calibration unless one runs; `reason` marks an automatic one. The
// capacity calibrations measure the machine's loaded models; the fleet's
// measures the active project's layouts (its fleet.json), so it needs one.
// A stop the user asked for shows nothing (the core keeps the previous
// profile).
// The running calibration's cancel handle.
const calibrationCancel = perPage(() => ({ current: null as AbortController | null }));

export async function runCalibration(app: PageHost, mode: CalibrationKind, reason: string | null = null): Promise<void> {
  const project = app.state.activeProject;
  if (app.state.calibration.calibrationRunning || (mode === "fleet" && !project)) return;
  const cancel = new AbortController();
  calibrationCancel(app).current = cancel;
  app.set({ calibration: { calibrationRunning: true, calibrationStatus: null, measurementReason: reason } });
  try {
    if (mode === "fleet" && project) {
      const answer = await app.client.command<Parameters<typeof fleetChoice>[0]>(
        "fleet.calibration.start",
        { root: project.path },
        LIMITS.calibration,
        cancel.signal,
      );
      app.set((state) => ({ calibration: { fleetChoices: { ...state.calibration.fleetChoices, [project.path]: fleetChoice(answer) } } }));
    } else {
      await app.client.command(
        "calibration.start",
        { quick: mode === "quick", max_agents: app.state.settings.agentLimit },
        LIMITS.calibration,
        cancel.signal,
      );
    }
    const current = app.state.activeProject;
    await (current ? refreshProject(app, current) : refreshEnvironment(app)).catch((error: unknown) => app.showError(error));
    app.notify("Calibration complete", `${KIND_TITLES[mode]} calibration finished successfully.`);
  } catch (error) {
    app.showError(error);
  } finally {
    calibrationCancel(app).current = null;
    app.set({ calibration: { calibrationRunning: false, calibrationStatus: null, measurementReason: null } });
  }
}

export function stopCalibration(app: PageHost): void {
  calibrationCancel(app).current?.abort();
  app.set({ calibration: { measurementReason: null } });
}

// ------------------------------------------------------------ the page-wide notice

export interface CalibrationNoticeFacts {
  title: string;
  detail: string;
  // How far the running phase is (k of n samples' levels), when the status
  // line says; none before the first sample.
  step: { done: number; total: number } | null;
  phase: "countdown" | "running";
}

// "coder: concurrency 4 (3/7)": the third level of seven is measured, two are done.
export function sampleStep(status: string | null): { done: number; total: number } | null {
  const match = status ? /\((\d+)\/(\d+)\)\s*$/.exec(status) : null;
  if (!match) return null;
  const total = Number(match[2]);
  return total > 0 ? { done: Math.max(0, Math.min(total, Number(match[1]) - 1)), total } : null;
}

// What the frame says of a measurement wherever the user is: a pending one
// and its countdown, or the running one with its progress; none otherwise.
export type NoticeState = Pick<EnvironmentSlice, "fleet"> &
  Pick<CalibrationSlice, "calibrationRunning" | "calibrationStatus" | "measurementReason" | "measurementCountdown">;

// What the measurement sends, as the core counts it.
function requestsText(state: Pick<EnvironmentSlice, "fleet">): string {
  const requests = state.fleet?.calibration?.requests;
  return typeof requests === "number" && requests > 0
    ? `It sends LM Studio ${requests} short ${requests === 1 ? "request" : "requests"}.`
    : "It sends LM Studio short requests at rising concurrency.";
}

export function calibrationNotice(state: NoticeState): CalibrationNoticeFacts | null {
  const models = loadedModels(state.fleet);
  const what = models.length > 0 ? models.join(", ") : "the loaded models";
  if (state.calibrationRunning) {
    return {
      phase: "running",
      title: state.measurementReason ? `Measuring ${what}` : "Calibration is running",
      detail:
        state.calibrationStatus ??
        (state.measurementReason
          ? `${state.measurementReason} Korvane started this automatically; stopping it keeps the previous profile.`
          : "The current sample will stop safely and partial artifacts will remain available."),
      step: sampleStep(state.calibrationStatus),
    };
  }
  if (state.measurementCountdown !== null) {
    return {
      phase: "countdown",
      title: `Measuring ${what} in ${state.measurementCountdown}s`,
      detail:
        `Korvane measures how many agents the loaded models serve at once, so that runs start at the right number. ${requestsText(state)}`,
      step: null,
    };
  }
  return null;
}

// ------------------------------------------------------------ the automatic measurement

export const COUNTDOWN_SECONDS = 20;

// A dialog that holds the page (the guide, the wizard, an approval, ...) or
// the boot screen: the user cannot see or stop a measurement behind it.
export function pageHeld(state: Pick<AppState, "booting" | "dialogs">): boolean {
  return state.booting || Object.values(state.dialogs.overlays).some(Boolean) || state.dialogs.approvals.length > 0;
}

// What the automatic measurement watches; any change cancels a countdown.
export function watchKey(state: AppState): string {
  const calibration = state.environment.fleet?.calibration;
  return JSON.stringify([
    calibration?.signature ?? null,
    calibration?.suggested ?? null,
    calibration?.ready ?? null,
    (state.environment.fleet?.loaded_instances ?? []).length,
    state.environment.inference.backend,
    state.calibration.calibrationRunning,
    pageHeld(state),
  ]);
}

// Whether the client carries out a measurement: one it only answers (the
// demo's) is never started on its own.
export function measures(app: PageHost): boolean {
  return app.client.declined("calibration.start") === null;
}

export function countdownWanted(state: AppState, measuring: boolean): boolean {
  const calibration = state.environment.fleet?.calibration;
  return (
    measuring &&
    !pageHeld(state) &&
    state.environment.inference.backend === "lmstudio" &&
    !state.calibration.calibrationRunning &&
    (calibration?.suggested === "quick" || calibration?.suggested === "full") &&
    calibration.ready !== false &&
    (state.environment.fleet?.loaded_instances ?? []).length > 0 &&
    (calibration.signature ?? "") !== (state.calibration.measurementSignature ?? null)
  );
}

type Clock = {
  every: (callback: () => void, ms: number) => () => void;
};

const realClock: Clock = {
  every(callback, ms) {
    const timer = setInterval(callback, ms);
    return () => clearInterval(timer);
  },
};

// Follows the fleet: a suggested measurement waits 20 seconds (shown as a
// countdown) and then runs, unless the set changes meanwhile.
export class MeasurementWatch {
  private key: string | null = null;
  private stopTicking: (() => void) | null = null;
  private detach: (() => void) | null = null;

  constructor(
    private readonly app: PageHost,
    private readonly subscribe: (listener: () => void) => () => void,
    private readonly clock: Clock = realClock,
  ) {}

  start(): () => void {
    if (this.detach) return () => {};
    this.detach = this.subscribe(() => this.follow());
    this.follow();
    return () => this.stop();
  }

  stop(): void {
    this.cancelCountdown();
    this.detach?.();
    this.detach = null;
  }

  // "Measure now": the pending measurement starts at once.
  measureNow(): void {
    if (this.app.state.calibration.measurementCountdown === null) return;
    this.fire();
  }

  // "Not now": the pending measurement does not start, and this model set
  // is not offered again until it changes (a button still measures it).
  skip(): void {
    if (this.app.state.calibration.measurementCountdown === null) return;
    const signature = this.app.state.environment.fleet?.calibration?.signature ?? "";
    this.cancelCountdown();
    this.app.set({ calibration: { measurementSignature: signature } });
  }

  private follow(): void {
    const key = watchKey(this.app.state);
    if (key === this.key) return;
    this.key = key;
    this.cancelCountdown();
    if (!countdownWanted(this.app.state, measures(this.app))) return;
    this.app.set({ calibration: { measurementCountdown: COUNTDOWN_SECONDS } });
    this.stopTicking = this.clock.every(() => {
      const left = Math.max(0, (this.app.state.calibration.measurementCountdown ?? 0) - 1);
      if (left === 0) this.fire();
      else this.app.set({ calibration: { measurementCountdown: left } });
    }, 1_000);
  }

  private cancelCountdown(): void {
    this.stopTicking?.();
    this.stopTicking = null;
    if (this.app.state.calibration.measurementCountdown !== null) this.app.set({ calibration: { measurementCountdown: null } });
  }

  private fire(): void {
    const calibration = this.app.state.environment.fleet?.calibration;
    this.cancelCountdown();
    if (!calibration) return;
    const mode: CalibrationMode = calibration.suggested === "full" ? "full" : "quick";
    this.app.set({ calibration: { measurementSignature: calibration.signature ?? "" } });
    void runCalibration(this.app, mode, calibration.reason || "Measuring the new model set.");
  }
}
