// Every control of the setup center, the model library and the model
// combinations, with the command it sends and the state that lets it act:
// in each state the views are drawn in, a control whose command the core
// would refuse is disabled, and says why. The core's refusals themselves are
// held to the real core by the browser tests (setup_center, dialogs).
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { Check, FleetStatus, ModelCombination } from "../../lib/protocol";
import { REFUSED_WHILE_A_RUN_IS_LIVE, REFUSED_WITHOUT_A_PROJECT, refusal, type ControlFacts } from "../../state/environment/controls";
import type { StateChanges } from "../../state/shared/types";
import type { TransferRow } from "../../state/library/slice";
import { chooserOf } from "../../test/chooser";
import { makeApp, projectInfo, workingCore } from "../../test/harness";
import { AppProvider } from "../context";
import { CombinationsTab } from "./CombinationsTab";
import { ModelLibrary } from "./ModelLibrary";
import { SetupCenter } from "./SetupCenter";
import { named } from "../../test/checks";

// Control (its accessible name) → the core command it sends, or none for
// one that only moves the view, opens a dialog or acts in the page.
const CONTROLS: Record<string, string | null> = {
  // Setup center
  "Install OpenCode": "setup.repair_safe",
  "Apply safe repairs": "setup.repair_safe",
  "Download lms CLI": "setup.repair_safe",
  "Get LM Studio Desktop": null,
  "Verify setup": "smoke.start",
  "Check now": "doctor",
  "Re-check": "doctor",
  "Open Model library": null,
  "Choose a model": null,
  "LM Studio": "inference.configure",
  Ollama: "inference.configure",
  "llama.cpp": "inference.configure",
  vLLM: "inference.configure",
  "Start server": "inference.server.start",
  "Restart server": "inference.server.restart",
  "Stop server": "inference.server.stop",
  "Open full log": null,
  // Model library
  "Download model": "model.download",
  "Copy ollama search": null,
  Pause: "model.download.cancel",
  Resume: "model.download",
  Cancel: "model.download.cancel",
  Clear: null,
  Delete: "model.delete",
  // Model combinations
  "New combination": null,
  "Edit models": null,
  "Choose models": null,
  "Load active models": "fleet.combination.select",
  "Unload active models": "fleet.combination.unload",
  Duplicate: null,
  "Load Coder": "fleet.combination.select",
  "Unload Coder": "fleet.combination.unload",
  "Configure Coder models": null,
  "Delete Coder": "fleet.combination.delete",
  "Load Pair": "fleet.combination.select",
  "Configure Pair models": null,
  "Delete Pair": "fleet.combination.delete",
  "Re-measure": "calibration.start",
  "Full calibration": "calibration.start",
  "Fleet calibration": "fleet.calibration.start",
  "Save combination": "fleet.configure",
  "Reset selection": "fleet.reset",
  Done: null,
  Close: null,
  Remove: null,
  Primary: null,
  Helper: null,
  Instance: null,
  "Auto-assign Planner": null,
};

// Controls whose names carry what they act on.
const NAMED_CONTROLS: Array<[RegExp, string | null]> = [
  [/^Show all \d+ checks$/, null],
  [/^Downloading .+…$/, "model.download"],
  [/^Use .+ as (Primary|Helper)$/, null],
];

function commandOf(name: string): string | null | undefined {
  if (Object.hasOwn(CONTROLS, name)) return CONTROLS[name];
  return NAMED_CONTROLS.find(([pattern]) => pattern.test(name))?.[1];
}

interface Control {
  name: string;
  disabled: boolean;
  title: string | null;
}

const decode = (text: string) => text.replace(/&#x27;/g, "'").replace(/&quot;/g, '"').replace(/&amp;/g, "&").trim();

// The buttons of rendered markup, by their accessible name.
function controls(html: string): Control[] {
  return [...html.matchAll(/<button([^>]*)>([\s\S]*?)<\/button>/g)].map(([, attributes, inner]) => {
    const label = /aria-label="([^"]*)"/.exec(attributes)?.[1];
    const text = inner.replace(/<[^>]+>/g, "");
    return {
      name: decode(label ?? text),
      disabled: / disabled=""/.test(attributes),
      title: /title="([^"]*)"/.exec(attributes)?.[1] ?? null,
    };
  });
}

const check = (name: string, level: Check["level"], stage = "System"): Check => named(name, { level, detail: "d", stage, remedy: "r" });
const CHECKS: Check[] = [
  check("Git", "PASS"),
  check("OpenCode", "PASS"),
  check("lms CLI", "WARN"),
  check("LM Studio native API", "PASS", "Runtime"),
  check("Loaded models", "PASS", "Model"),
  check("Selected model", "PASS", "Model"),
  check("Capacity profile", "WARN", "Optional"),
  check("Fleet support", "PASS", "Optional"),
];
const PROJECT_CHECKS = [...CHECKS, check("OpenCode → LM Studio", "FAIL", "Project")];

const coder: ModelCombination = { id: "c1", name: "Coder", models: [{ name: "strong-1", model: "pub/coder", tier: "strong", roles: ["planner", "worker", "reviewer"], instances: 2 }] };
const pair: ModelCombination = { id: "c2", name: "Pair", models: [{ name: "strong-1", model: "pub/big", tier: "strong", roles: ["planner", "worker", "reviewer"] }] };
const FLEET: FleetStatus = {
  enabled: true,
  downloaded_models: [
    { model_key: "pub/coder", size_bytes: 8e9, max_context_length: 65536, local_path: "/m/coder" },
    { model_key: "pub/free", size_bytes: 4e9, max_context_length: 65536, local_path: "/m/free" },
    { model_key: "pub/big", size_bytes: 9e9, max_context_length: 65536, local_path: "/m/big" },
  ],
  loaded_instances: [{ instance_id: "coder-1", model_key: "pub/coder", context_length: 65536 }],
  configured_models: [{ name: "strong-1", model: "pub/coder", tier: "strong", roles: ["planner", "worker", "reviewer"], instances: 2, context_length: 65536 }],
  combinations: [coder, pair],
  active_combination_id: "c1",
  calibration: { state: "current", signature: "s1" },
};
const TRANSFERS: TransferRow[] = [
  { model: "pub/next", backend: "lmstudio", status: "downloading", percent: 10, detail: "d", startedAt: 1 },
  { model: "pub/later", backend: "lmstudio", status: "paused", percent: 40, detail: "d", startedAt: 1 },
  { model: "pub/gone", backend: "lmstudio", status: "failed", percent: null, detail: "d", startedAt: 1 },
];

const STATES: Array<[string, ControlFacts]> = [
  ["no project", { project: false, runLive: false }],
  ["a project", { project: true, runLive: false }],
  ["a project with a run live", { project: true, runLive: true }],
];

function render(facts: ControlFacts, view: "setup" | "library" | "combinations" | "chooser", extra: StateChanges = {}) {
  const { app } = makeApp(workingCore([]));
  app.set({
    activeProject: facts.project ? projectInfo("/work/alpha") : null,
    work: { runsHere: facts.runLive ? ["run-1"] : [] },
    environment: {
      checks: facts.project ? PROJECT_CHECKS : CHECKS,
      fleet: FLEET,
      inference: { backend: "lmstudio", base_url: "http://127.0.0.1:1234", model: "pub/coder" },
      serverStatus: { backend: "lmstudio", base_url: "http://127.0.0.1:1234", reachable: true, error: null },
    },
    setup: {
      setupLog: [{ time: "10:00:00", message: "Started", tone: "info" }],
      setupLogPath: "/work/alpha/.korvane/logs/setup.log",
    },
    calibration: { report: { combined: { "1": { requests_per_second: 1 } } } },
  });
  app.set(extra);
  const chooser = chooserOf(FLEET, { name: "Coder", target: { kind: "active" }, active: coder });
  const views = {
    setup: <SetupCenter />,
    library: <ModelLibrary />,
    combinations: <CombinationsTab />,
    chooser,
  };
  return renderToStaticMarkup(<AppProvider app={app}>{views[view]}</AppProvider>);
}

describe("every environment control in the state it is offered in", () => {
  const drawn: Array<[string, ControlFacts, string]> = [];
  for (const [name, facts] of STATES) {
    drawn.push([name, facts, render(facts, "setup")]);
    drawn.push([name, facts, render(facts, "setup", { environment: { checks: facts.project ? PROJECT_CHECKS : CHECKS, serverStatus: null, fleet: { ...FLEET, loaded_instances: [] } } })]);
    drawn.push([name, facts, render(facts, "setup", { environment: { checks: [check("OpenCode", "FAIL"), ...CHECKS.slice(2)] } })]);
    drawn.push([name, facts, render(facts, "library", { library: { transfers: TRANSFERS } })]);
    drawn.push([name, facts, render(facts, "library", { environment: { inference: { backend: "ollama", base_url: "http://127.0.0.1:11434", model: null } } })]);
    drawn.push([name, facts, render(facts, "combinations")]);
    drawn.push([name, facts, render(facts, "chooser")]);
  }

  it.each(drawn)("with %s, a control the core would refuse waits and says why", (_name, facts, html) => {
    const found = controls(html);
    expect(found.length).toBeGreaterThan(0);
    for (const control of found) {
      const command = commandOf(control.name);
      expect(command, `"${control.name}" has no row in the table`).not.toBeUndefined();
      const reason = command ? refusal(command, facts) : null;
      if (reason) {
        expect(control.disabled, `"${control.name}" is offered although the core refuses ${command}`).toBe(true);
        expect(control.title === reason || html.includes(reason), `"${control.name}" does not say why it waits`).toBe(true);
      }
    }
  });

  it("offers what can act: the server and the verification only with a project, nothing that changes the environment under a run", () => {
    const enabled = (html: string) => new Set(controls(html).filter((control) => !control.disabled).map((control) => control.name));
    const none = enabled(render({ project: false, runLive: false }, "setup"));
    const project = enabled(render({ project: true, runLive: false }, "setup"));
    const live = enabled(render({ project: true, runLive: true }, "setup"));
    for (const name of ["Restart server", "Stop server"]) {
      expect(none.has(name)).toBe(false);
      expect(project.has(name)).toBe(true);
    }
    expect(project.has("Apply safe repairs")).toBe(true);
    expect(live.has("Apply safe repairs")).toBe(false);
    expect(live.has("Ollama")).toBe(false);
    expect(render({ project: false, runLive: false }, "setup")).toContain("Open a project to start, stop or restart its server.");
    const library = enabled(render({ project: true, runLive: true }, "library", { library: { transfers: TRANSFERS } }));
    expect([...library].filter((name) => ["Delete", "Resume", "Download model"].includes(name))).toEqual([]);
    const combinations = enabled(render({ project: true, runLive: true }, "combinations"));
    expect([...combinations].filter((name) => /^(Load|Unload)/.test(name))).toEqual([]);
    expect(enabled(render({ project: true, runLive: false }, "combinations")).has("Load Pair")).toBe(true);
    // The fleet's layout is the project's to measure, also while its run goes on.
    expect(combinations.has("Fleet calibration")).toBe(true);
    expect(enabled(render({ project: false, runLive: false }, "combinations")).has("Fleet calibration")).toBe(false);
    expect(render({ project: false, runLive: false }, "combinations")).toContain("Open a project to measure its fleet layout.");
  });

  // The commands the table's refusals name are the core's own: each is one
  // the page sends (the bridge's contract test holds those to the core).
  it("names only commands of the page", async () => {
    const { PAGE_COMMANDS } = await import("../../lib/protocol");
    for (const command of [...Object.values(CONTROLS), ...REFUSED_WHILE_A_RUN_IS_LIVE, ...REFUSED_WITHOUT_A_PROJECT]) {
      if (command) expect(Object.hasOwn(PAGE_COMMANDS, command), command).toBe(true);
    }
  });
});
