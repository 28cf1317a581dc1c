// The model library's rules and its downloads against a scripted core
// through the real bridge client.
import { describe, expect, it } from "vitest";
import type { FleetStatus } from "../../lib/protocol";
import { makeApp, settled, workingCore, type CoreTable } from "../../test/harness";
import {
  BUILT_IN_DESCRIPTORS,
  applyDownloadProgress,
  contextNote,
  downloadDescriptor,
  downloadedModels,
  modelInUse,
  percentText,
  rowActions,
  sizeText,
  startRow,
  suggestedModel,
} from "./library";
import { initialState } from "../shared/initial";
import type { AppState } from "../shared/types";
import type { TransferRow } from "./slice";
import { mergeState } from "../shared/store";

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const state = (): AppState =>
  initialState({ memory: null, theme: "system", automaticUpdates: true, firstLaunchSeen: true });

describe("the download descriptor and the suggested model", () => {
  it.each([
    ["lmstudio", "lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF:Q4_K_M"],
    ["ollama", "qwen2.5-coder:14b"],
    ["llamacpp", "bartowski/Qwen2.5-Coder-14B-Instruct-GGUF:Q4_K_M"],
    ["vllm", "Qwen/Qwen2.5-Coder-14B-Instruct"],
  ])("suggests for %s from its own descriptor: %s", (backend, suggestion) => {
    expect(suggestedModel(downloadDescriptor(null, backend))).toBe(suggestion);
  });

  it.each([
    ["ollama", ["ollama get devstral:24b"], "devstral:24b"],
    ["llamacpp", ["hf download owner/Other-GGUF --include \"*Q4_K_M*.gguf\""], "owner/Other-GGUF:Q4_K_M"],
    ["llamacpp", ["owner/Plain-GGUF"], "bartowski/Qwen2.5-Coder-14B-Instruct-GGUF:Q4_K_M"],
    ["lmstudio", ["org/Repo-GGUF:Q5_K_M", "org/Second"], "org/Repo-GGUF:Q5_K_M"],
  ])("takes the core's %s example %j as %s", (backend, examples, suggestion) => {
    const fleet: FleetStatus = { model_download: { ...BUILT_IN_DESCRIPTORS[backend], examples } };
    expect(suggestedModel(downloadDescriptor(fleet, backend))).toBe(suggestion);
  });

  it("asks for the context Setup asks for, the descriptor's larger figure as the recommendation", () => {
    const tail = " OpenCode sends a large system prompt before any of your code, and a smaller context overflows on the first planning request.";
    expect(contextNote(BUILT_IN_DESCRIPTORS.lmstudio)).toBe(`Choose a model whose context reaches at least 32,768 tokens, 65,536 recommended.${tail}`);
    expect(contextNote({ ...BUILT_IN_DESCRIPTORS.lmstudio, minimum_context: 32_768 })).toBe(`Choose a model whose context reaches at least 32,768 tokens.${tail}`);
  });

  it("uses the page's own descriptor when the core's is for another backend", () => {
    const fleet: FleetStatus = { model_download: { ...BUILT_IN_DESCRIPTORS.ollama, executable: "ollama-custom" } };
    expect(downloadDescriptor(fleet, "ollama").executable).toBe("ollama-custom");
    expect(downloadDescriptor(fleet, "vllm")).toEqual(BUILT_IN_DESCRIPTORS.vllm);
  });
});

describe("the downloaded models", () => {
  it.each([
    [undefined, "Size unknown"],
    [0, "Size unknown"],
    [-5, "Size unknown"],
    [4_683_073_536, "4.7 GB"],
    [50_000_000, "0.1 GB"],
  ])("sizes %s bytes as %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  const fleet: FleetStatus = {
    configured_models: [{ model: "configured" }],
    loaded_instances: [{ instance_id: "loaded-1", model_key: "loaded" }],
    combinations: [{ id: "c1", models: [{ model: "saved" }] }],
  };
  it.each([
    ["configured", true],
    // Loaded but in no combination: still in use.
    ["loaded", true],
    ["saved", true],
    ["free", false],
  ])("counts %s as in use: %s", (key, inUse) => {
    expect(modelInUse(fleet, key)).toBe(inUse);
  });

  it("offers Delete only for models whose files the core can find", () => {
    const rows = [
      { model_key: "a", display_name: "Model A", size_bytes: 2e9, local_path: "/m/a" },
      { model_key: "b" },
      { display_name: "keyless" },
    ];
    expect(downloadedModels({ downloaded_models: rows }, "lmstudio")).toEqual([
      { key: "a", name: "Model A", sizeText: "2.0 GB", inUse: false, usage: null, deletable: true },
      { key: "b", name: "b", sizeText: "Size unknown", inUse: false, usage: null, deletable: false },
    ]);
    // Ollama removes its own models.
    expect(downloadedModels({ downloaded_models: rows }, "ollama").map((row) => row.deletable)).toEqual([true, true]);
  });
});

describe("transfer rows", () => {
  const row = (status: TransferRow["status"], percent: number | null = 40): TransferRow => ({
    model: "m",
    backend: "lmstudio",
    status,
    percent,
    detail: "Downloading m",
    startedAt: 1,
  });

  it.each([
    ["downloading", { pause: true, resume: false, cancel: true, clear: false }],
    ["pausing", { pause: false, resume: false, cancel: true, clear: false }],
    ["paused", { pause: false, resume: true, cancel: true, clear: false }],
    ["cancelling", { pause: false, resume: false, cancel: false, clear: false }],
    ["cancelled", { pause: false, resume: false, cancel: false, clear: true }],
    ["completed", { pause: false, resume: false, cancel: false, clear: true }],
    ["failed", { pause: false, resume: false, cancel: false, clear: true }],
  ] as const)("a %s row offers %j", (status, actions) => {
    expect(rowActions(status)).toEqual(actions);
  });

  it.each([
    [row("downloading", 41.6), "42%"],
    [row("downloading", null), "—"],
    [row("completed", 80), "100%"],
  ])("shows the percent of %j as %s", (entry, text) => {
    expect(percentText(entry)).toBe(text);
  });

  it.each([
    ["a percent and a detail", { model: "m", percent: 55, detail: "Downloading b.gguf" }, 55, "Downloading b.gguf"],
    ["no percent", { model: "m", percent: null, detail: "Verifying" }, 40, "Verifying"],
    ["a percent that is not finite", { model: "m", percent: Number.NaN }, 40, "Downloading m"],
    ["another model", { model: "other", percent: 90, detail: "x" }, 40, "Downloading m"],
  ])("a progress event with %s", (_, data, percent, detail) => {
    const next = applyDownloadProgress(mergeState(state(), { library: { transfers: [row("downloading")] } }), data);
    expect(next.library.transfers[0]).toMatchObject({ percent, detail });
  });

  it("leaves a row that has ended as it ended", () => {
    const before = mergeState(state(), { library: { transfers: [row("paused")] } });
    expect(applyDownloadProgress(before, { model: "m", percent: 99, detail: "late" })).toBe(before);
  });

  it("replaces the row of a model downloaded again", () => {
    const before = mergeState(state(), { library: { transfers: [row("failed"), { ...row("completed"), model: "n" }] } });
    const next = startRow("m", "ollama", 7)(before);
    expect(next.library.transfers.map((entry) => [entry.model, entry.status, entry.backend])).toEqual([
      ["m", "downloading", "ollama"],
      ["n", "completed", "lmstudio"],
    ]);
  });
});

// A core whose "model.download" answers when the test says.
function downloadingCore(extra: CoreTable = {}) {
  const downloads = new Map<string, ReturnType<typeof deferred>>();
  const script = workingCore([], {
    "model.download": ({ model }: Record<string, unknown>) => {
      const answer = deferred();
      downloads.set(String(model), answer);
      return answer.promise;
    },
    ...extra,
  });
  return { script, downloads };
}

describe("downloading", () => {
  it("follows a download to the end: fleet, row, log, then a refresh", async () => {
    const { script, downloads } = downloadingCore();
    const { app, shell } = makeApp(script);
    app.set({ banner: "old" });
    const done = app.downloadModel("  org/Repo:Q4_K_M  ");
    await settled();
    expect(shell.sentNamed("model.download").map((line) => line.payload)).toEqual([{ model: "org/Repo:Q4_K_M" }]);
    expect(app.state.library.transfers[0]).toMatchObject({ status: "downloading", percent: 0, detail: "Starting download…" });
    expect(app.state.banner).toBeNull();

    shell.coreLine(
      JSON.stringify({ protocol: 1, type: "event", event: "model.download.progress", data: { model: "org/Repo:Q4_K_M", percent: 30, detail: "Downloading a.gguf" } }),
    );
    expect(app.state.library.transfers[0]).toMatchObject({ percent: 30, detail: "Downloading a.gguf" });

    const status = { downloaded_models: [{ model_key: "repo-q4_k_m" }] };
    downloads.get("org/Repo:Q4_K_M")!.resolve({ model: "org/Repo:Q4_K_M", status, log_path: "/logs/setup.log" });
    await done;
    await settled();
    expect(app.state.library.transfers[0]).toMatchObject({ status: "completed", percent: 100, detail: "Ready on disk" });
    expect(app.state.setup.setupLogPath).toBe("/logs/setup.log");
    expect(app.state.setup.setupLog.map((line) => [line.message, line.tone])).toEqual([
      ["Downloading org/Repo:Q4_K_M. Keep Korvane open; this can take several minutes…", "info"],
      ["org/Repo:Q4_K_M downloaded. Choose Primary or Helper, then press Save.", "success"],
    ]);
    // Then the environment refresh (no project is open).
    expect(shell.sentNamed("doctor").map((line) => line.payload)).toEqual([{}]);
  });

  it("shows a refused download on its row, in the banner and in the log", async () => {
    const refusal = "Could not download org/Repo: Could not download a.gguf (403).";
    const { app } = makeApp(workingCore([], { "model.download": new Error(refusal) }));
    await app.downloadModel("org/Repo");
    expect(app.state.library.transfers[0]).toMatchObject({ status: "failed", detail: refusal });
    expect(app.state.banner).toBe(refusal);
    expect(app.state.setup.setupLog.at(-1)).toMatchObject({ message: refusal, tone: "error" });
  });

  it("ignores blank text and a second download while one runs", async () => {
    const { script } = downloadingCore();
    const { app, shell } = makeApp(script);
    await app.downloadModel("   ");
    void app.downloadModel("first/Model");
    await settled();
    await app.downloadModel("second/Model");
    expect(shell.sentNamed("model.download").map((line) => line.payload.model)).toEqual(["first/Model"]);
    expect(app.state.library.transfers.map((row) => row.model)).toEqual(["first/Model"]);
  });
});

describe("pausing and cancelling", () => {
  const confirmed = (models: string[]) => ({ "model.download.cancel": { cancelled: true, models } });

  it("pauses once the core confirms, cancelling the pending request without a banner", async () => {
    const stop = deferred();
    const { script } = downloadingCore({ "model.download.cancel": () => stop.promise });
    const { app, shell } = makeApp(script);
    const download = app.downloadModel("org/Repo");
    await settled();
    const pause = app.pauseDownload("org/Repo");
    await settled();
    expect(app.state.library.transfers[0]).toMatchObject({ status: "pausing", detail: "Interrupting the download process…" });
    expect(shell.sentNamed("model.download.cancel").map((line) => line.payload)).toEqual([{ model: "org/Repo" }]);

    // A second download while the first is pausing is ignored.
    await app.downloadModel("other/Repo");
    expect(shell.sentNamed("model.download")).toHaveLength(1);

    stop.resolve({ cancelled: true, models: ["org/Repo"] });
    await pause;
    await download;
    await settled();
    expect(app.state.library.transfers[0]).toMatchObject({ status: "paused", detail: "Download paused; resume when ready" });
    expect(app.state.banner).toBeNull();
    const request = shell.sentNamed("model.download")[0];
    expect(shell.sentNamed("command.cancel").map((line) => line.payload)).toEqual([{ request_id: request.id }]);

    // Resume is a new download of the same model, on the same row.
    void app.resumeDownload("org/Repo");
    await settled();
    expect(shell.sentNamed("model.download").map((line) => line.payload)).toEqual([{ model: "org/Repo" }, { model: "org/Repo" }]);
    expect(app.state.library.transfers).toHaveLength(1);
    expect(app.state.library.transfers[0].status).toBe("downloading");
  });

  it.each([
    ["the core confirms for another model only", confirmed(["other/Repo"]), "The core could not confirm that the download stopped."],
    ["the core answers without a confirmation", { "model.download.cancel": { cancelled: false, models: ["org/Repo"] } }, "The core could not confirm that the download stopped."],
    ["the cancel fails", { "model.download.cancel": new Error("Download registry unavailable.") }, "Download registry unavailable."],
  ])("an unconfirmed pause (%s) leaves the row downloading", async (_, table, banner) => {
    const { script } = downloadingCore(table);
    const { app, shell } = makeApp(script);
    void app.downloadModel("org/Repo");
    await settled();
    await app.pauseDownload("org/Repo");
    expect(app.state.library.transfers[0]).toMatchObject({ status: "downloading", detail: "Still downloading — stop was not confirmed" });
    expect(app.state.banner).toBe(banner);
    expect(shell.sentNamed("command.cancel")).toEqual([]);
  });

  it("cancels a running download once the core confirms", async () => {
    const { script } = downloadingCore(confirmed(["org/Repo"]));
    const { app } = makeApp(script);
    const download = app.downloadModel("org/Repo");
    await settled();
    await app.cancelDownload("org/Repo");
    await download;
    expect(app.state.library.transfers[0]).toMatchObject({ status: "cancelled", detail: "Download cancelled" });
    expect(app.state.banner).toBeNull();
  });

  it("says so when a cancellation is not confirmed", async () => {
    const { script } = downloadingCore(confirmed([]));
    const { app } = makeApp(script);
    void app.downloadModel("org/Repo");
    await settled();
    await app.cancelDownload("org/Repo");
    expect(app.state.library.transfers[0]).toMatchObject({ status: "downloading", detail: "Still downloading — cancellation was not confirmed" });
  });

  it("cancels a paused row at once, sending nothing", async () => {
    const { script } = downloadingCore(confirmed(["org/Repo"]));
    const { app, shell } = makeApp(script);
    const download = app.downloadModel("org/Repo");
    await settled();
    await app.pauseDownload("org/Repo");
    await download;
    const sent = shell.sent.length;
    await app.cancelDownload("org/Repo");
    expect(app.state.library.transfers[0]).toMatchObject({ status: "cancelled", detail: "Download cancelled" });
    expect(shell.sent.length).toBe(sent);
    app.clearTransfer("org/Repo");
    expect(app.state.library.transfers).toEqual([]);
  });

  it("a cancel while the pause is on its way ends the row cancelled", async () => {
    const stop = deferred();
    const { script } = downloadingCore({ "model.download.cancel": () => stop.promise });
    const { app, shell } = makeApp(script);
    const download = app.downloadModel("org/Repo");
    await settled();
    const pause = app.pauseDownload("org/Repo");
    await settled();
    await app.cancelDownload("org/Repo");
    expect(shell.sentNamed("model.download.cancel")).toHaveLength(1);
    stop.resolve({ cancelled: true, models: ["org/Repo"] });
    await pause;
    await download;
    expect(app.state.library.transfers[0]).toMatchObject({ status: "cancelled", detail: "Download cancelled" });
  });
});

describe("deleting a model", () => {
  const fleet: FleetStatus = { downloaded_models: [{ model_key: "org/gone", local_path: "/m/gone" }, { model_key: "org/kept" }] };

  it("asks first, then removes the model, its transfer row and logs it", async () => {
    // The core's status may still list the model the moment it answers.
    const { app, shell, native } = makeApp(workingCore([], { "model.delete": { model: "org/gone", status: fleet } }));
    app.set({ environment: { fleet }, library: { transfers: [{ model: "org/gone", backend: "lmstudio", status: "completed", percent: 100, detail: "Ready on disk", startedAt: 1 }] } });
    await app.deleteModel("org/gone");
    expect(native.confirms).toEqual([
      {
        title: "Delete downloaded model",
        kind: "warning",
        message: "Delete org/gone from LM Studio? The model must not be loaded or used by a saved combination.",
      },
    ]);
    expect(shell.sentNamed("model.delete").map((line) => line.payload)).toEqual([{ model: "org/gone" }]);
    expect(app.state.environment.fleet?.downloaded_models?.map((row) => row.model_key)).toEqual(["org/kept"]);
    expect(app.state.library.transfers).toEqual([]);
    expect(app.state.setup.setupLog.at(-1)).toMatchObject({ message: "org/gone deleted from local storage.", tone: "success" });
    expect(app.state.library.deletingModel).toBeNull();
  });

  it("sends nothing when the user says no", async () => {
    const { app, shell, native } = makeApp(workingCore([], { "model.delete": { model: "org/gone", status: fleet } }));
    native.confirmAnswer = false;
    await app.deleteModel("org/gone");
    expect(shell.sentNamed("model.delete")).toEqual([]);
  });

  it("shows the core's refusal in the banner and clears the mark", async () => {
    const refusal = "Remove this model from every active combination and unload it before deleting its files.";
    const { app } = makeApp(workingCore([], { "model.delete": new Error(refusal) }));
    app.set({ environment: { fleet } });
    await app.deleteModel("org/gone");
    expect(app.state.banner).toBe(refusal);
    expect(app.state.library.deletingModel).toBeNull();
    expect(app.state.environment.fleet).toBe(fleet);
  });
});
