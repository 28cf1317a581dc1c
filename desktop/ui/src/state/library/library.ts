// The model library: downloads the page follows as transfer rows (started,
// paused, resumed, cancelled in the core, which does the transfer), and the
// models on disk with a guarded delete. The rows live only in the page.
import { LIMITS } from "../../lib/coreClient";
import { errorText } from "../../lib/errors";
import { backendName, type FleetStatus } from "../../lib/protocol";
import { PLANNING_CONTEXT } from "../combinations/combinationEditor";
import { perPage, type PageHost } from "../shared/host";
import { refreshEnvironment, refreshProject } from "../environment/refresh";
import { logSetup } from "../setup/setupLog";
import type { AppState, Update } from "../shared/types";
import type { TransferRow, TransferStatus } from "./slice";
import { mergeState } from "../shared/store";

// ------------------------------------------------------------ descriptors

export interface DownloadDescriptor {
  backend: string;
  executable: string;
  browse_command: string;
  download_command: string;
  examples: string[];
  list_command: string;
  minimum_context: number;
}

const MINIMUM_CONTEXT = 65_536;
// The GGUF repository suggested for llama.cpp when the descriptor's example
// names none.
export const SUGGESTED_GGUF_REPOSITORY = "bartowski/Qwen2.5-Coder-14B-Instruct-GGUF";
export const GGUF_QUANTIZATION = "Q4_K_M";
export const MODEL_HUB_HOST = "huggingface.co";
export const MODEL_HUB_GGUF_SEARCH = "https://huggingface.co/models?library=gguf&sort=trending";

// What the page says of each backend's download road when the core's
// descriptor is for another backend (or there is no fleet status).
export const BUILT_IN_DESCRIPTORS: Record<string, DownloadDescriptor> = {
  ollama: {
    backend: "ollama",
    executable: "ollama",
    browse_command: "ollama search",
    download_command: "ollama pull <model>",
    examples: ["ollama pull qwen2.5-coder:14b"],
    list_command: "ollama list",
    minimum_context: MINIMUM_CONTEXT,
  },
  llamacpp: {
    backend: "llamacpp",
    executable: "hf",
    browse_command: "hf download --help",
    download_command: 'hf download <owner/repository> --include "*<quantization>*.gguf"',
    examples: [`hf download ${SUGGESTED_GGUF_REPOSITORY} --include "*${GGUF_QUANTIZATION}*.gguf"`],
    list_command: "hf cache list",
    minimum_context: MINIMUM_CONTEXT,
  },
  vllm: {
    backend: "vllm",
    executable: "hf",
    browse_command: "hf download --help",
    download_command: "hf download <owner/repository>",
    examples: ["hf download Qwen/Qwen2.5-Coder-14B-Instruct"],
    list_command: "hf cache list",
    minimum_context: MINIMUM_CONTEXT,
  },
  lmstudio: {
    backend: "lmstudio",
    executable: MODEL_HUB_HOST,
    browse_command: MODEL_HUB_GGUF_SEARCH,
    download_command: "<owner/repository>:<quantization>",
    examples: [`lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF:${GGUF_QUANTIZATION}`],
    list_command: "lms ls",
    minimum_context: MINIMUM_CONTEXT,
  },
};

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item) => typeof item === "string") : []);
const textOr = (value: unknown, fallback: string) => (typeof value === "string" && value !== "" ? value : fallback);

// The core's descriptor when it describes the selected backend, else the
// page's own for it (an unknown backend reads as LM Studio).
export function downloadDescriptor(fleet: FleetStatus | null, backend: string): DownloadDescriptor {
  const own = BUILT_IN_DESCRIPTORS[backend] ?? BUILT_IN_DESCRIPTORS.lmstudio;
  const given = fleet?.model_download;
  if (!given || typeof given !== "object") return own;
  const core = given as Record<string, unknown>;
  if (core.backend !== backend) return own;
  const examples = texts(core.examples);
  return {
    backend,
    executable: textOr(core.executable, own.executable),
    browse_command: textOr(core.browse_command, own.browse_command),
    download_command: textOr(core.download_command, own.download_command),
    examples: examples.length > 0 ? examples : own.examples,
    list_command: textOr(core.list_command, own.list_command),
    minimum_context: typeof core.minimum_context === "number" ? core.minimum_context : own.minimum_context,
  };
}

const VERBS = new Set(["get", "pull", "download"]);

// The model the field starts with, taken from the descriptor's first example.
export function suggestedModel(descriptor: DownloadDescriptor): string {
  const example = descriptor.examples[0] ?? "";
  const words = example.trim().split(/\s+/);
  const verb = words.findIndex((word) => VERBS.has(word));
  const named = verb >= 0 ? words[verb + 1] : undefined;
  if (descriptor.backend === "llamacpp") return `${named ?? SUGGESTED_GGUF_REPOSITORY}:${GGUF_QUANTIZATION}`;
  return named ?? example.trim();
}

export function leadText(descriptor: DownloadDescriptor): string {
  if (descriptor.backend === "lmstudio") {
    return "Paste a Hugging Face repository, adding :quantization for GGUF. Korvane downloads it into LM Studio's models folder itself, so Pause and Stop really stop it.";
  }
  return `Paste a model name or use the suggested coding model. Korvane downloads it through ${descriptor.executable}; when it finishes, the model appears below.`;
}

// What a model's context must reach, as Setup and the combination editor
// count it: what a planning request needs, and the descriptor's larger
// figure (the context coding agents are given) as the recommendation.
export function contextNote(descriptor: DownloadDescriptor): string {
  const needed = Math.min(PLANNING_CONTEXT, descriptor.minimum_context);
  const recommended = descriptor.minimum_context > needed ? `, ${descriptor.minimum_context.toLocaleString("en-US")} recommended` : "";
  return `Choose a model whose context reaches at least ${needed.toLocaleString("en-US")} tokens${recommended}. OpenCode sends a large system prompt before any of your code, and a smaller context overflows on the first planning request.`;
}

// What the library panel says of how deletes work, for the backends whose
// files Korvane moves itself.
export function deleteNote(backend: string): string | null {
  if (backend === "lmstudio") {
    return "LM Studio has no official remove command yet. Korvane only enables Delete when LM Studio reports a verified file path, then moves that file to Korvane's recoverable trash.";
  }
  if (backend === "llamacpp" || backend === "vllm") {
    return "Downloads use the Hugging Face CLI and its shared cache. Delete moves only the verified repository cache to Korvane's recoverable trash.";
  }
  return null;
}

// ------------------------------------------------------------ downloaded models

export interface DownloadedModel {
  key: string;
  name: string;
  sizeText: string;
  inUse: boolean;
  // Why it is in use, as its badge says: the strongest hold first.
  usage: ModelUsage | null;
  // Whether the core can find the files to move: Ollama removes its own;
  // the others only with a path the core confirmed.
  deletable: boolean;
}

export function sizeText(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return "Size unknown";
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

export type ModelUsage = "combination" | "fleet" | "loaded";

// What holds a model: a saved combination, the fleet's configured rows, or
// a loaded instance; none when nothing does.
export function modelUsage(fleet: FleetStatus | null, key: string): ModelUsage | null {
  if (!fleet) return null;
  if ((fleet.combinations ?? []).some((combination) => (combination.models ?? []).some((row) => row.model === key))) {
    return "combination";
  }
  if ((fleet.configured_models ?? []).some((row) => row.model === key)) return "fleet";
  if ((fleet.loaded_instances ?? []).some((instance) => instance.model_key === key)) return "loaded";
  return null;
}

// A model that a configured row, a saved combination or a loaded instance
// names is in use.
export const modelInUse = (fleet: FleetStatus | null, key: string) => modelUsage(fleet, key) !== null;

// The badge of a model in use: it says what holds it, so that a model that
// is only loaded does not read as part of a combination.
export const USAGE_BADGES: Record<ModelUsage, string> = {
  combination: "In a combination",
  fleet: "In the fleet",
  loaded: "Loaded",
};

export function downloadedModels(fleet: FleetStatus | null, backend: string): DownloadedModel[] {
  const rows = Array.isArray(fleet?.downloaded_models) ? fleet.downloaded_models : [];
  return rows
    .filter((row) => typeof row.model_key === "string" && row.model_key !== "")
    .map((row) => {
      const key = row.model_key as string;
      return {
        key,
        name: textOr(row.display_name, key),
        sizeText: sizeText(row.size_bytes),
        inUse: modelInUse(fleet, key),
        usage: modelUsage(fleet, key),
        deletable: backend === "ollama" || (typeof row.local_path === "string" && row.local_path !== ""),
      };
    });
}

// The Delete button's tooltip, or why it is disabled.
export function deleteTitle(model: DownloadedModel, backend: string): string {
  if (model.usage === "loaded") return "Unload this model first.";
  if (model.usage === "fleet") return "Remove this model from the fleet and unload it first.";
  if (model.inUse) return "Remove and unload this model from its combinations first.";
  if (!model.deletable) {
    return backend === "lmstudio"
      ? "LM Studio did not report a verified file path for this model."
      : "Hugging Face did not report a verified cache entry for this model.";
  }
  return `Delete ${model.key}`;
}

export function deleteQuestion(key: string, backend: string): string {
  return `Delete ${key} from ${backendName(backend)}? The model must not be loaded or used by a saved combination.`;
}

// ------------------------------------------------------------ transfer rows

export const STATUS_LABELS: Record<TransferStatus, string> = {
  downloading: "Downloading",
  pausing: "Pausing",
  paused: "Paused",
  cancelling: "Cancelling",
  cancelled: "Cancelled",
  completed: "Downloaded",
  failed: "Failed",
};

const RUNNING: TransferStatus[] = ["downloading", "pausing", "cancelling"];

export function transferRunning(transfers: TransferRow[]): boolean {
  return transfers.some((row) => RUNNING.includes(row.status));
}

export function percentText(row: TransferRow): string {
  if (row.status === "completed") return "100%";
  return row.percent === null ? "—" : `${Math.round(row.percent)}%`;
}

export interface RowActions {
  pause: boolean;
  resume: boolean;
  cancel: boolean;
  clear: boolean;
}

export function rowActions(status: TransferStatus): RowActions {
  return {
    pause: status === "downloading",
    resume: status === "paused",
    cancel: status === "downloading" || status === "pausing" || status === "paused",
    clear: status === "completed" || status === "failed" || status === "cancelled",
  };
}

// Changes the row of `model`, when there is one.
export const changeRow =
  (model: string, change: Partial<TransferRow>): Update =>
  (state) => mergeState(state, {
    library: { transfers: state.library.transfers.map((row) => (row.model === model ? { ...row, ...change } : row)) },
  });

// A new row for a download starting now, in place of any earlier row of it.
export const startRow =
  (model: string, backend: string, now: number): Update =>
  (state) => {
    const row: TransferRow = { model, backend, status: "downloading", percent: 0, detail: "Starting download…", startedAt: now };
    const at = state.library.transfers.findIndex((entry) => entry.model === model);
    if (at < 0) return mergeState(state, { library: { transfers: [...state.library.transfers, row] } });
    return mergeState(state, { library: { transfers: state.library.transfers.map((entry, index) => (index === at ? row : entry)) } });
  };

export const removeRow =
  (model: string): Update =>
  (state) => mergeState(state, { library: { transfers: state.library.transfers.filter((row) => row.model !== model) } });

// A "model.download.progress" event: a finite percent replaces the row's,
// a detail replaces its detail; a row that has ended stays as it ended.
export function applyDownloadProgress(state: AppState, data: Record<string, unknown>): AppState {
  const model = typeof data.model === "string" ? data.model : null;
  const row = model === null ? undefined : state.library.transfers.find((entry) => entry.model === model);
  if (!row || !RUNNING.includes(row.status)) return state;
  const percent = typeof data.percent === "number" && Number.isFinite(data.percent) ? data.percent : row.percent;
  const detail = typeof data.detail === "string" && data.detail !== "" ? data.detail : row.detail;
  return changeRow(row.model, { percent, detail })(state);
}

// ------------------------------------------------------------ operations

type StopReason = "paused" | "cancelled";

// Per model: the pending request's cancel handle and the stop the user
// asked for, so that the failure a stopped download returns reads as that.
const pendingOf = perPage(() => new Map<string, { handle: AbortController; stop: StopReason | null }>());

const withRoot = (app: PageHost, payload: Record<string, unknown>) => {
  const root = app.state.activeProject?.path;
  return root ? { root, ...payload } : payload;
};

function refreshAfterChange(app: PageHost): Promise<unknown> {
  const project = app.state.activeProject;
  return (project ? refreshProject(app, project) : refreshEnvironment(app)).catch((error: unknown) => app.showError(error));
}

export async function downloadModel(app: PageHost, text: string): Promise<void> {
  const model = text.trim();
  if (model === "" || transferRunning(app.state.library.transfers)) return;
  const table = pendingOf(app);
  const entry = { handle: new AbortController(), stop: null as StopReason | null };
  table.set(model, entry);
  app.set(startRow(model, app.state.environment.inference.backend, Date.now()));
  app.set({ banner: null });
  app.set(logSetup(`Downloading ${model}. Keep Korvane open; this can take several minutes…`));
  try {
    const answer = await app.client.command<{ status?: FleetStatus; log_path?: string }>(
      "model.download",
      withRoot(app, { model }),
      LIMITS.modelDownload,
      entry.handle.signal,
    );
    if (answer?.status) app.set({ environment: { fleet: answer.status } });
    app.set(changeRow(model, { status: "completed", percent: 100, detail: "Ready on disk" }));
    if (typeof answer?.log_path === "string") app.set({ setup: { setupLogPath: answer.log_path } });
    app.set(logSetup(`${model} downloaded. Choose Primary or Helper, then press Save.`, "success"));
    void refreshAfterChange(app);
  } catch (error) {
    if (entry.stop === "paused") {
      app.set(changeRow(model, { status: "paused", detail: "Download paused; resume when ready" }));
    } else if (entry.stop === "cancelled") {
      app.set(changeRow(model, { status: "cancelled", detail: "Download cancelled" }));
    } else {
      const message = errorText(error);
      app.set(changeRow(model, { status: "failed", detail: message }));
      app.showError(error);
      app.set(logSetup(message, "error"));
    }
  } finally {
    if (table.get(model) === entry) table.delete(model);
  }
}

// Asks the core to stop the download of `model` and, once it confirms, ends
// the pending request; an unconfirmed stop leaves the row downloading.
async function stopDownload(app: PageHost, model: string, stop: StopReason): Promise<void> {
  const entry = pendingOf(app).get(model);
  if (!entry) return;
  entry.stop = stop;
  app.set(
    changeRow(model, stop === "paused"
      ? { status: "pausing", detail: "Interrupting the download process…" }
      : { status: "cancelling", detail: "Cancelling download…" }),
  );
  try {
    const answer = await app.client.command<{ cancelled?: unknown; models?: unknown }>(
      "model.download.cancel",
      withRoot(app, { model }),
      LIMITS.downloadCancelOne,
    );
    const confirmed = answer?.cancelled === true && Array.isArray(answer.models) && answer.models.includes(model);
    if (!confirmed) throw new Error("The core could not confirm that the download stopped.");
    entry.handle.abort();
  } catch (error) {
    // The download may have ended meanwhile; its own ending then stands.
    if (pendingOf(app).get(model) !== entry) return;
    entry.stop = null;
    app.set(
      changeRow(model, {
        status: "downloading",
        detail: stop === "paused" ? "Still downloading — stop was not confirmed" : "Still downloading — cancellation was not confirmed",
      }),
    );
    app.showError(error);
  }
}

export function pauseDownload(app: PageHost, model: string): Promise<void> {
  return stopDownload(app, model, "paused");
}

export async function cancelDownload(app: PageHost, model: string): Promise<void> {
  const entry = pendingOf(app).get(model);
  if (!entry) {
    app.set(changeRow(model, { status: "cancelled", detail: "Download cancelled" }));
    return;
  }
  // A pause already on its way stops the same transfer: it now ends as cancelled.
  if (entry.stop !== null) {
    entry.stop = "cancelled";
    app.set(changeRow(model, { status: "cancelling", detail: "Cancelling download…" }));
    return;
  }
  return stopDownload(app, model, "cancelled");
}

// "Resume": a new download, which the core continues from what is on disk.
export function resumeDownload(app: PageHost, model: string): Promise<void> {
  return downloadModel(app, model);
}

export function clearTransfer(app: PageHost, model: string): void {
  const row = app.state.library.transfers.find((entry) => entry.model === model);
  if (row && rowActions(row.status).clear) app.set(removeRow(model));
}

export async function deleteModel(app: PageHost, key: string): Promise<void> {
  if (app.state.library.deletingModel !== null) return;
  const backend = app.state.environment.inference.backend;
  if (!(await app.confirm(deleteQuestion(key, backend), "Delete downloaded model", "warning"))) return;
  app.set({ library: { deletingModel: key }, banner: null });
  try {
    const answer = await app.client.command<{ status?: FleetStatus }>("model.delete", withRoot(app, { model: key }), LIMITS.modelDelete);
    const status = answer?.status ?? app.state.environment.fleet ?? {};
    const downloaded = (status.downloaded_models ?? []).filter((row) => row.model_key !== key);
    app.set({ environment: { fleet: { ...status, downloaded_models: downloaded } } });
    app.set(removeRow(key));
    app.set(logSetup(`${key} deleted from local storage.`, "success"));
  } catch (error) {
    app.showError(error);
  } finally {
    app.set({ library: { deletingModel: null } });
  }
}
