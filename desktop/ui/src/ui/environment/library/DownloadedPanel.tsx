import { HardDrive, PackageOpen } from "lucide-react";
import { USAGE_BADGES, deleteNote, deleteTitle, downloadedModels } from "../../../state/library/library";
import { useApp, useAppState, useRefusal } from "../../context";

export function DownloadedPanel({ backend, backendLabel }: { backend: string; backendLabel: string }) {
  const app = useApp();
  const fleet = useAppState((state) => state.environment.fleet);
  const deleting = useAppState((state) => state.library.deletingModel);
  const deleteRefused = useRefusal("model.delete");
  const models = downloadedModels(fleet, backend);
  const note = deleteNote(backend);
  const title = `Downloaded in ${backendLabel}`;
  return (
    <section className="library-panel" aria-label={title}>
      <header className="library-panel-head">
        <h2>{title}</h2>
      </header>
      {models.length === 0 ? (
        <div className="library-empty">
          <PackageOpen size={22} className="muted" />
          <strong>No downloaded models</strong>
          <span className="muted">Start a download above. You can leave this page while it continues.</span>
        </div>
      ) : (
        <ul className="library-models">
          {models.map((model) => (
            <li key={model.key} className="library-model" data-model={model.key}>
              <HardDrive size={16} className="muted" />
              <div className="library-model-main">
                <strong>{model.name}</strong>
                <span className="muted">{model.key}</span>
              </div>
              <span className="library-model-size">{model.sizeText}</span>
              {model.usage && <span className="badge">{USAGE_BADGES[model.usage]}</span>}
              <button
                type="button"
                className="button button-small button-danger"
                title={deleteRefused ?? deleteTitle(model, backend)}
                disabled={model.inUse || !model.deletable || deleting !== null || deleteRefused !== null}
                onClick={() => void app.deleteModel(model.key)}
              >
                {deleting === model.key ? "Deleting…" : "Delete"}
              </button>
            </li>
          ))}
        </ul>
      )}
      {note && <p className="library-note">{note}</p>}
    </section>
  );
}
