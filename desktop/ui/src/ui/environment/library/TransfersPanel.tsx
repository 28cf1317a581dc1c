import { CircleCheck, CirclePause, CircleSlash, CircleX, LoaderCircle } from "lucide-react";
import { STATUS_LABELS, percentText, rowActions } from "../../../state/library/library";
import type { TransferRow, TransferStatus } from "../../../state/library/slice";
import { useApp, useAppState, useRefusal } from "../../context";

function StatusIcon({ status }: { status: TransferStatus }) {
  switch (status) {
    case "completed":
      return <CircleCheck size={16} className="tone-success-text" />;
    case "failed":
      return <CircleX size={16} className="tone-error-text" />;
    case "paused":
      return <CirclePause size={16} />;
    case "cancelled":
      return <CircleSlash size={16} className="muted" />;
    default:
      return <LoaderCircle size={16} className="spin" />;
  }
}

function Transfer({ row }: { row: TransferRow }) {
  const app = useApp();
  const actions = rowActions(row.status);
  const resumeRefused = useRefusal("model.download");
  const percent = row.status === "completed" ? 100 : row.percent;
  return (
    <li className={`transfer is-${row.status}`} data-model={row.model}>
      <StatusIcon status={row.status} />
      <div className="transfer-main">
        <strong className="transfer-model">{row.model}</strong>
        <span className="transfer-detail">{`${STATUS_LABELS[row.status]} · ${row.detail}`}</span>
        <div
          className={percent === null ? "progress-bar is-indeterminate" : "progress-bar"}
          role="progressbar"
          aria-label={`${row.model} progress`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent === null ? undefined : Math.round(percent)}
        >
          <div style={percent === null ? undefined : { width: `${Math.min(100, Math.max(0, percent))}%` }} />
        </div>
      </div>
      <span className="transfer-percent">{percentText(row)}</span>
      <div className="transfer-actions">
        {actions.pause && (
          <button type="button" className="button button-small" onClick={() => void app.pauseDownload(row.model)}>
            Pause
          </button>
        )}
        {actions.resume && (
          <button
            type="button"
            className="button button-small"
            disabled={resumeRefused !== null}
            title={resumeRefused ?? undefined}
            onClick={() => void app.resumeDownload(row.model)}
          >
            Resume
          </button>
        )}
        {actions.cancel && (
          <button type="button" className="button button-small" onClick={() => void app.cancelDownload(row.model)}>
            Cancel
          </button>
        )}
        {actions.clear && (
          <button type="button" className="button button-small" onClick={() => app.clearTransfer(row.model)}>
            Clear
          </button>
        )}
      </div>
    </li>
  );
}

export function TransfersPanel() {
  const transfers = useAppState((state) => state.library.transfers);
  if (transfers.length === 0) return null;
  return (
    <section className="library-panel" aria-label="Transfers">
      <header className="library-panel-head">
        <h2>Transfers</h2>
      </header>
      <ul className="transfers">
        {transfers.map((row) => (
          <Transfer key={row.model} row={row} />
        ))}
      </ul>
    </section>
  );
}
