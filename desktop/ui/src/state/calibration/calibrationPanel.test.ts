import { describe, expect, it } from "vitest";
import type { Check, FleetStatus } from "../../lib/protocol";
import { makeApp, projectInfo, settled, workingCore } from "../../test/harness";
import {
  COUNTDOWN_SECONDS,
  MeasurementWatch,
  axisTicks,
  calibrationNotice,
  sampleStep,
  type NoticeState,
  chartPeak,
  chartSections,
  columnHeight,
  fleetChoice,
  fleetLayout,
  fleetMeasurable,
  guideNote,
  overview,
  runCalibration,
  stopCalibration,
  type PanelFacts,
} from "./calibrationPanel";
import { applyLoadPlan } from "../combinations/combinations";
import { applyCoreEvent } from "../shared/events";
import type { StateChanges } from "../shared/types";
import type { Overlays } from "../dialogs/slice";
import { named } from "../../test/checks";

const level = (rps: number) => ({ requests_per_second: rps, valid_requests: 4 });

describe("the chart sections", () => {
  it("puts the models together first and sorts levels as numbers", () => {
    const report = {
      per_model: { "pub/a": { "10": level(3), "2": level(1.5), "1": level(1) }, "pub/empty": {} },
      combined: { "4": level(2.5), "1": level(0.9) },
    };
    expect(chartSections(report)).toEqual([
      {
        name: "All models together",
        rows: [
          { concurrency: 1, requestsPerSecond: 0.9 },
          { concurrency: 4, requestsPerSecond: 2.5 },
        ],
      },
      {
        name: "pub/a",
        rows: [
          { concurrency: 1, requestsPerSecond: 1 },
          { concurrency: 2, requestsPerSecond: 1.5 },
          { concurrency: 10, requestsPerSecond: 3 },
        ],
      },
    ]);
  });

  it("draws the single-model form as one section named after its model", () => {
    expect(chartSections({ model: "pub/solo", aggregate: { "1": level(2) } })).toEqual([
      { name: "pub/solo", rows: [{ concurrency: 1, requestsPerSecond: 2 }] },
    ]);
    expect(chartSections(null)).toEqual([]);
    expect(chartSections({ combined: {}, per_model: {} })).toEqual([]);
  });

  it.each([
    [0, 2, 4],
    [2, 2, 100],
    [1, 3, 33],
    [0.02, 1, 4],
  ])("draws %s of a peak %s at %s percent", (rps, peak, height) => {
    expect(columnHeight(rps, peak)).toBe(height);
  });

  it("never takes a peak below 0.001", () => {
    expect(chartPeak([{ name: "a", rows: [{ concurrency: 1, requestsPerSecond: 0 }] }])).toBe(0.001);
    expect(chartPeak([])).toBe(0.001);
  });
});

const loaded = [{ instance_id: "a-1", model_key: "pub/a" }];

function facts(overrides: Partial<PanelFacts> & { calibration?: FleetStatus["calibration"]; instances?: typeof loaded }): PanelFacts {
  const { calibration, instances, ...rest } = overrides;
  return {
    backend: "lmstudio",
    fleet: { loaded_instances: instances ?? loaded, calibration: calibration ?? { state: "missing" } },
    report: null,
    loadProgress: null,
    ...rest,
  };
}

describe("the guide note", () => {
  it.each<[string, PanelFacts, string | null]>([
    [
      "another backend",
      facts({ backend: "ollama" }),
      "Calibration currently requires LM Studio pressure telemetry. Korvane uses safe concurrency bounds for Ollama.",
    ],
    ["a load plan", facts({ loadProgress: { done: 1, total: 3, model: "pub/b" } }), "Loading 2 of 3: pub/b. Measurement starts as soon as the set is up."],
    ["the last load done", facts({ loadProgress: { done: 3, total: 3, model: null } }), "Loading 3 of 3. Measurement starts as soon as the set is up."],
    // A plan that only unloads loads nothing: it is not counted as loading.
    ["a plan of unloads", facts({ loadProgress: { done: 0, total: 0, model: null }, calibration: { state: "missing", reason: "Not measured yet." } }), "Not measured yet."],
    [
      "one model pending",
      facts({ calibration: { state: "stale", expected_models: ["pub/a", "pub/b"] } }),
      "Measured for the models that are running. pub/b is in the fleet but not loaded — load it in Models and Korvane measures the whole set.",
    ],
    [
      "two models pending",
      facts({ calibration: { state: "stale", pending_models: ["pub/b", "pub/c"] } }),
      "Measured for the models that are running. pub/b, pub/c are in the fleet but not loaded — load them in Models and Korvane measures the whole set.",
    ],
    ["a reason", facts({ calibration: { state: "missing", reason: "No capacity profile yet." } }), "No capacity profile yet."],
    ["no reason", facts({}), "Measurement starts on its own once the models are loaded."],
    [
      "nothing loaded",
      facts({ instances: [] }),
      "No LM Studio LLM is loaded. Choose the models you want above and save; loading and measuring both follow from that.",
    ],
    ["a current set", facts({ calibration: { state: "current" } }), null],
  ])("with %s", (_, given, text) => {
    expect(guideNote(given)?.text ?? null).toBe(text);
  });

  it("offers Setup only for another backend", () => {
    expect(guideNote(facts({ backend: "ollama" }))?.openSetup).toBe(true);
    expect(guideNote(facts({}))?.openSetup).toBe(false);
  });
});

describe("the overview", () => {
  it.each<[string, PanelFacts, Partial<ReturnType<typeof overview>>]>([
    ["no fleet", { backend: "lmstudio", fleet: null, report: null, loadProgress: null }, { profile: "Not measured", measured: "0", startAt: "—" }],
    [
      "a measured pair",
      facts({
        calibration: { state: "current", expected_models: ["pub/a", "pub/b"] },
        report: { combined: { "1": level(1) }, profile: { measured_models: ["pub/a", "pub/b"], recommended_starting_concurrency: 3 } },
      }),
      { measured: "2 of 2", together: "Measured", startAt: "3", profile: "Current" },
    ],
    ["a single model", facts({ calibration: { state: "not_required", topology: "not_required" } }), { together: "Single model", profile: "Current" }],
    ["a stale set", facts({ calibration: { state: "stale" } }), { profile: "Re-measuring", together: "Not measured" }],
    ["a missing profile", facts({}), { profile: "Not measured yet" }],
  ])("with %s", (_, given, expected) => {
    expect(overview(given)).toMatchObject(expected);
  });
});

// A clock whose ticks the test gives.
function manualClock() {
  const ticks = new Set<() => void>();
  return {
    every(callback: () => void) {
      ticks.add(callback);
      return () => ticks.delete(callback);
    },
    tick(times = 1) {
      for (let i = 0; i < times; i += 1) for (const tick of [...ticks]) tick();
    },
    get running() {
      return ticks.size;
    },
  };
}

const closedOverlays: Overlays = {
  palette: false,
  projectsDialog: false,
  newProjectDialog: false,
  wizard: null,
  firstLaunchGuide: false,
  closeDialog: false,
};

const suggesting = (signature: string, instances = loaded): FleetStatus => ({
  loaded_instances: instances,
  calibration: { state: "missing", suggested: "quick", ready: true, signature, reason: "A new model set." },
});

describe("the automatic measurement", () => {
  // A booted page with nothing in front of it.
  function watched(calibrate: () => unknown = () => ({ directory: "/cal" })) {
    const made = makeApp(workingCore([], { "calibration.start": calibrate }));
    made.app.set((state) => ({ booting: false, dialogs: { overlays: { ...state.dialogs.overlays, firstLaunchGuide: false } } }));
    const clock = manualClock();
    const watch = new MeasurementWatch(made.app, made.app.store.subscribe, clock);
    watch.start();
    return { ...made, clock, watch };
  }

  it("counts down from 20 and then measures the suggested mode with the fleet's reason", async () => {
    const { app, shell, clock } = watched();
    app.set({ environment: { fleet: suggesting("s1") }, settings: { agentLimit: 6 } });
    expect(app.state.calibration.measurementCountdown).toBe(COUNTDOWN_SECONDS);
    clock.tick(5);
    expect(app.state.calibration.measurementCountdown).toBe(15);
    clock.tick(15);
    expect(app.state.calibration.measurementCountdown).toBeNull();
    expect(app.state.calibration.measurementReason).toBe("A new model set.");
    await settled();
    expect(shell.sentNamed("calibration.start").map((line) => line.payload)).toEqual([{ quick: true, max_agents: 6 }]);
    expect(app.state.calibration.calibrationRunning).toBe(false);
    expect(app.state.calibration.measurementReason).toBeNull();
  });

  // Behind the first-launch guide, the wizard or an approval the user can
  // neither see the notice nor stop what it announces: nothing counts down
  // until the page is free, and then the whole 20 seconds.
  it.each([
    ["the first-launch guide", { dialogs: { overlays: { ...closedOverlays, firstLaunchGuide: true } } }],
    ["a project's wizard", { dialogs: { overlays: { ...closedOverlays, wizard: "/work/alpha" } } }],
    ["an approval", { dialogs: { approvals: [{ request_id: "q1", command: "npm install left-pad" }] } }],
    ["the boot screen", { booting: true }],
  ] as const)("measures nothing behind %s", (_name, held) => {
    const { app, shell, clock } = watched();
    app.set(held as StateChanges);
    app.set({ environment: { fleet: suggesting("s1") } });
    clock.tick(30);
    expect([app.state.calibration.measurementCountdown, clock.running, shell.sentNamed("calibration.start").length]).toEqual([null, 0, 0]);
    app.set({ booting: false, dialogs: { overlays: closedOverlays, approvals: [] } });
    expect(app.state.calibration.measurementCountdown).toBe(COUNTDOWN_SECONDS);
  });

  it("starts no second countdown for the same signature after a finished measurement", async () => {
    const { app, shell, clock, watch } = watched();
    app.set({ environment: { fleet: suggesting("s1") } });
    watch.measureNow();
    await settled();
    app.set({ environment: { fleet: suggesting("s1") } });
    expect(app.state.calibration.measurementCountdown).toBeNull();
    expect(clock.running).toBe(0);
    app.set({ environment: { fleet: suggesting("s2") } });
    expect(app.state.calibration.measurementCountdown).toBe(COUNTDOWN_SECONDS);
    expect(shell.sentNamed("calibration.start")).toHaveLength(1);
  });

  // "Not now": the pending measurement does not run, and the same set is
  // not offered again; another set is.
  it("skips a pending measurement for this model set only", async () => {
    const { app, shell, clock, watch } = watched();
    app.set({ environment: { fleet: suggesting("s1") } });
    clock.tick(4);
    watch.skip();
    expect([app.state.calibration.measurementCountdown, clock.running]).toEqual([null, 0]);
    clock.tick(30);
    app.set({ environment: { fleet: suggesting("s1") } });
    expect(app.state.calibration.measurementCountdown).toBeNull();
    app.set({ environment: { fleet: suggesting("s2") } });
    expect(app.state.calibration.measurementCountdown).toBe(COUNTDOWN_SECONDS);
    await settled();
    expect(shell.sentNamed("calibration.start")).toHaveLength(0);
  });

  it("restarts the countdown from 20 when a model loads meanwhile", () => {
    const { app, clock } = watched();
    app.set({ environment: { fleet: suggesting("s1") } });
    clock.tick(8);
    expect(app.state.calibration.measurementCountdown).toBe(12);
    app.set({ environment: { fleet: suggesting("s1", [...loaded, { instance_id: "b-1", model_key: "pub/b" }]) } });
    expect(app.state.calibration.measurementCountdown).toBe(COUNTDOWN_SECONDS);
    expect(clock.running).toBe(1);
  });

  it.each<[string, Partial<{ backend: string; fleet: FleetStatus }>]>([
    ["another backend", { backend: "ollama" }],
    ["a set that is not ready", { fleet: { ...suggesting("s1"), calibration: { suggested: "quick", ready: false, signature: "s1" } } }],
    ["nothing loaded", { fleet: suggesting("s1", []) }],
    ["no suggestion", { fleet: { loaded_instances: loaded, calibration: { state: "current", signature: "s1" } } }],
  ])("waits for nothing with %s", (_, given) => {
    const { app, clock } = watched();
    app.set({ environment: { inference: { ...app.state.environment.inference, backend: given.backend ?? "lmstudio" }, fleet: given.fleet ?? suggesting("s1") } });
    expect(app.state.calibration.measurementCountdown).toBeNull();
    expect(clock.running).toBe(0);
  });
});

// What the frame shows of a measurement on every page.
describe("the page-wide notice", () => {
  const idle = { fleet: { ...suggesting("s1"), calibration: { ...suggesting("s1").calibration, requests: 46 } }, calibrationRunning: false, calibrationStatus: null, measurementReason: null, measurementCountdown: null };
  it.each<[string, Partial<NoticeState>, ReturnType<typeof calibrationNotice>]>([
    ["nothing pending or running", {}, null],
    [
      "a countdown",
      { measurementCountdown: 12 },
      {
        phase: "countdown",
        title: "Measuring pub/a in 12s",
        detail:
          "Korvane measures how many agents the loaded models serve at once, so that runs start at the right number. It sends LM Studio 46 short requests.",
        step: null,
      },
    ],
    [
      "an automatic measurement between samples",
      { calibrationRunning: true, measurementReason: "A new model set.", calibrationStatus: "pub/a: concurrency 4 (3/7)" },
      { phase: "running", title: "Measuring pub/a", detail: "pub/a: concurrency 4 (3/7)", step: { done: 2, total: 7 } },
    ],
    [
      "one the user started, before its first sample",
      { calibrationRunning: true },
      { phase: "running", title: "Calibration is running", detail: "The current sample will stop safely and partial artifacts will remain available.", step: null },
    ],
  ])("with %s", (_name, given, notice) => {
    expect(calibrationNotice({ ...idle, ...given })).toEqual(notice);
  });

  it.each([
    ["pub/a: concurrency 4 (3/7)", { done: 2, total: 7 }],
    ["All models together: concurrency 2 (1/4)", { done: 0, total: 4 }],
    ["Warming up pub/a…", null],
    [null, null],
  ] as const)("reads the progress of %j", (status, step) => {
    expect(sampleStep(status)).toEqual(step);
  });
});

describe("the fleet layout", () => {
  const reason =
    "Validation and measurement repeatability remained acceptable; selected the lowest measured end-to-end completion time, using resource pressure only as a tie breaker.";
  const profile = (level: Check["level"], detail: string): Check => named("Fleet profile", { level, detail, stage: "Optional", remedy: null });
  const current = profile("PASS", "calibrated and current");
  const chose = (topology: unknown, why = reason) => fleetChoice({ recommended_topology: topology, selection_reason: why });
  it.each([
    ["before the doctor has said", undefined, undefined, "not measured yet", /^Fleet calibration tries how many instances/],
    ["never measured", profile("WARN", "not measured yet"), undefined, "not measured yet", /^Fleet calibration tries/],
    ["measured in an earlier session", current, undefined, "calibrated and current", /^Fleet calibration tries/],
    ["chosen here", current, chose({ id: "strong-1-fast-2", total_instances: 3, total_workers: 3 }), "strong-1-fast-2 · 3 instances · 3 workers", reason],
    ["one of each", current, chose({ id: "strong-1", total_instances: 1, total_workers: 1 }), "strong-1 · 1 instance · 1 worker", reason],
    [
      "with no feasible layout",
      current,
      chose({}, "No feasible topology produced measurements."),
      "no layout could be measured",
      "No feasible topology produced measurements.",
    ],
    // A profile that no longer describes the machine says so, whatever was chosen.
    [
      "changed since",
      profile("WARN", "model/load configuration changed; recalibration recommended"),
      chose({ id: "strong-1", total_instances: 1, total_workers: 1 }),
      "model/load configuration changed; recalibration recommended",
      /^Fleet calibration tries/,
    ],
  ] as const)("reads %s", (_name, check, choice, text, detail) => {
    const layout = fleetLayout(check, choice);
    expect(layout.text).toBe(text);
    expect(layout.detail).toMatch(detail);
  });

  it("is offered for an LM Studio fleet only", () => {
    expect(fleetMeasurable({ backend: "lmstudio", fleet: { enabled: true } })).toBe(true);
    expect(fleetMeasurable({ backend: "lmstudio", fleet: { enabled: false } })).toBe(false);
    expect(fleetMeasurable({ backend: "ollama", fleet: { enabled: true } })).toBe(false);
  });
});

describe("the value axis", () => {
  it("marks zero, half the peak and the peak, at the columns' own scale", () => {
    expect(axisTicks(0.88)).toEqual([
      { label: "0.88", percent: 100 },
      { label: "0.44", percent: 50 },
      { label: "0", percent: 0 },
    ]);
    expect(axisTicks(36).map((tick) => tick.label)).toEqual(["36", "18", "0"]);
    expect(axisTicks(3).map((tick) => tick.label)).toEqual(["3.0", "1.5", "0"]);
  });
});

describe("running a calibration", () => {
  it("shows a failure's text and ends running", async () => {
    const { app } = makeApp(workingCore([], { "calibration.start": new Error("LM Studio stopped answering.") }));
    await runCalibration(app, "full");
    expect(app.state.banner).toBe("LM Studio stopped answering.");
    expect(app.state.calibration.calibrationRunning).toBe(false);
  });

  it("shows nothing when stopped, sends the cancel and is usable again", async () => {
    const { app, shell, native } = makeApp(workingCore([], { "calibration.start": () => new Promise(() => {}), "command.cancel": {} }));
    const running = runCalibration(app, "quick", "Measuring the model set you saved.");
    await settled();
    expect(app.state.calibration.calibrationRunning).toBe(true);
    stopCalibration(app);
    await running;
    await settled();
    expect(app.state).toMatchObject({ banner: null, calibration: { calibrationRunning: false, measurementReason: null } });
    // The handle went with the request: a second stop sends nothing.
    stopCalibration(app);
    const started = shell.sentNamed("calibration.start")[0];
    expect(shell.sentNamed("command.cancel").map((line) => line.payload)).toEqual([{ request_id: started.id }]);
    expect(native.notifications).toEqual([]);
  });

  it("notifies and refreshes after a success; a second start while one runs is ignored", async () => {
    let finish: (value: unknown) => void = () => {};
    const { app, shell, native } = makeApp(
      workingCore([], { "calibration.start": () => new Promise((resolve) => (finish = resolve)), "report.get": { report: { combined: {} } } }),
    );
    const first = runCalibration(app, "quick");
    await settled();
    await runCalibration(app, "full");
    finish({ directory: "/cal" });
    await first;
    expect(shell.sentNamed("calibration.start")).toHaveLength(1);
    expect(shell.sentNamed("doctor")).toHaveLength(1);
    expect(native.notifications).toEqual([{ title: "Calibration complete", body: "Quick calibration finished successfully." }]);
  });

  it("measures the active project's fleet layout, and none without a project", async () => {
    const chosen = { id: "single-1x-w2", total_instances: 1, total_workers: 2 };
    const { app, shell, native } = makeApp(
      workingCore([projectInfo("/work/alpha")], {
        "fleet.calibration.start": { directory: "/f", recommended_topology: chosen, selection_reason: "Fastest end to end." },
      }),
    );
    await runCalibration(app, "fleet");
    expect(shell.sentNamed("fleet.calibration.start")).toEqual([]);
    await app.openProject("/work/alpha");
    await settled();
    await runCalibration(app, "fleet");
    expect(shell.sentNamed("fleet.calibration.start").map((line) => line.payload)).toEqual([{ root: "/work/alpha" }]);
    expect(native.notifications.at(-1)).toEqual({ title: "Calibration complete", body: "Fleet calibration finished successfully." });
    expect(app.state.calibration.fleetChoices).toEqual({ "/work/alpha": { layout: chosen, reason: "Fastest end to end." } });
    expect(app.state.calibration.calibrationRunning).toBe(false);
  });

  it("follows the core's sample lines in the status", () => {
    const { app } = makeApp(workingCore([]));
    const event = (name: string, data: Record<string, unknown>) => ({ protocol: 1, type: "event" as const, event: name, data });
    const sampled = applyCoreEvent(app.state, event("calibration.sample", { message: "C=2 · 3 valid" }), new Date()).state;
    expect(sampled.calibration.calibrationStatus).toBe("C=2 · 3 valid");
    expect(applyCoreEvent(sampled, event("calibration.sample", { message: "" }), new Date()).state.calibration.calibrationStatus).toBe("C=2 · 3 valid");
    expect(applyCoreEvent(sampled, event("calibration.completed", { directory: "/cal" }), new Date()).state.calibration.calibrationStatus).toBeNull();
  });
});

describe("the measurement after a load plan", () => {
  it("measures a set that loaded whole, once, and remembers its signature", async () => {
    const after = suggesting("s9");
    const { app, shell } = makeApp(workingCore([], { "model.load": {}, "fleet.status": after, "calibration.start": { directory: "/cal" } }));
    expect(await applyLoadPlan(app, { load: [{ model: "pub/a", contextLength: 65_536 }], unload: [] }, {})).toEqual([]);
    expect(app.state.calibration.measurementSignature).toBe("s9");
    await settled();
    expect(shell.sentNamed("calibration.start").map((line) => line.payload)).toEqual([{ quick: true, max_agents: 8 }]);
  });

  it("measures nothing after a plan with problems", async () => {
    const { app, shell } = makeApp(
      workingCore([], { "model.load": new Error("out of memory"), "fleet.status": suggesting("s9"), "calibration.start": { directory: "/cal" } }),
    );
    expect(await applyLoadPlan(app, { load: [{ model: "pub/a", contextLength: null }], unload: [] }, {})).toEqual([
      "could not load pub/a (out of memory)",
    ]);
    await settled();
    expect(app.state.banner).toBe("LM Studio could not load pub/a (out of memory). Everything else was applied.");
    expect(shell.sentNamed("calibration.start")).toEqual([]);
  });
});
