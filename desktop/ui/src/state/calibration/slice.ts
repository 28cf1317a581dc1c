// The calibration's part of the page state: the calibration under way, the
// automatic measurement of a new model set, the last report and the layouts
// fleet calibrations chose.

// What a fleet calibration chose: the layout (none when nothing could be
// measured) and the reason it gives.
export interface FleetChoice {
  layout: { id: string; total_instances?: number; total_workers?: number } | null;
  reason: string;
}

export interface CalibrationSlice {
  calibrationRunning: boolean;
  calibrationStatus: string | null;
  measurementCountdown: number | null;
  measurementReason: string | null;
  // The fleet signature whose measurement was last started or handled.
  measurementSignature: string | null;
  report: unknown | null;
  // The folder of the calibration behind the report (its report page's).
  reportFolder: string | null;
  // Per project folder, the layout its last fleet calibration here chose.
  fleetChoices: Readonly<Record<string, FleetChoice>>;
}

export function initialCalibration(): CalibrationSlice {
  return {
    calibrationRunning: false,
    calibrationStatus: null,
    measurementCountdown: null,
    measurementReason: null,
    measurementSignature: null,
    report: null,
    reportFolder: null,
    fleetChoices: {},
  };
}
