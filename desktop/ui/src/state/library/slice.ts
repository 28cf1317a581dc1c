// The model library's part of the page state: the downloads it follows, the
// model being deleted, and the progress of a combination's model loads.

export type TransferStatus = "downloading" | "pausing" | "paused" | "cancelling" | "cancelled" | "completed" | "failed";

// One model download followed by the page (a new download of the same model
// replaces its row).
export interface TransferRow {
  model: string;
  backend: string;
  status: TransferStatus;
  percent: number | null;
  detail: string;
  startedAt: number;
}

export interface LoadProgress {
  done: number;
  total: number;
  model: string | null;
}

export interface LibrarySlice {
  transfers: TransferRow[];
  deletingModel: string | null;
  loadProgress: LoadProgress | null;
}

export function initialLibrary(): LibrarySlice {
  return { transfers: [], deletingModel: null, loadProgress: null };
}
