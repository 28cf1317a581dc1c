import { backendName, type FleetStatus } from "../../lib/protocol";
import { downloadedModels } from "../../state/combinations/combinationEditor";
import { sizeText } from "../../state/library/library";
import { useApp, useAppState } from "../context";
import { CombinationEditor } from "./combinations/CombinationEditor";
import "../../styles/combinations.css";
import "../../styles/calibration.css";

const BACKEND_NOTES: Record<string, { title: string; detail: string }> = {
  ollama: {
    title: "Ollama uses a safe single-worker ceiling.",
    detail:
      "Korvane reads installed and active models, but Ollama does not expose the queue and concurrency signals required for automatic fleet admission. No capacity is guessed.",
  },
  llamacpp: {
    title: "llama.cpp runs with dedicated backend integration.",
    detail:
      "Korvane tracks llama-server slots and props natively for parallel worker execution. Multi-instance fleet lifecycle is managed via llama-server.",
  },
  vllm: {
    title: "vLLM runs with dedicated backend integration.",
    detail:
      "Korvane tracks vLLM engine metrics and KV-cache memory pressure natively via /metrics. Multi-instance fleet lifecycle is managed via vLLM serve.",
  },
};

// The "Model combinations" tab: the fleet editor with LM Studio, the
// detected models with the backends that have no fleet.
export function CombinationsTab() {
  const app = useApp();
  const backend = useAppState((state) => state.environment.inference.backend);
  const fleet = useAppState((state) => state.environment.fleet);
  const note = BACKEND_NOTES[backend];
  if (note) return <BackendModels backend={backend} fleet={fleet} note={note} />;
  if (!fleet) {
    return (
      <div className="combo-empty-state">
        <h2>No local models configured</h2>
        <p className="muted">Connect LM Studio to configure your first local model fleet.</p>
        <button type="button" className="button button-primary" onClick={() => app.showEnvironment("setup")}>
          Go to Setup
        </button>
      </div>
    );
  }
  return <CombinationEditor fleet={fleet} />;
}

function BackendModels({ backend, fleet, note }: { backend: string; fleet: FleetStatus | null; note: { title: string; detail: string } }) {
  const name = backendName(backend);
  const models = downloadedModels(fleet);
  return (
    <div className="combinations">
      <div className="calibration-note" role="note">
        <strong>{note.title}</strong>
        <span>{note.detail}</span>
      </div>
      <section className="combo-panel" aria-label={`Models detected by ${name}`}>
        <header className="combo-panel-head">
          <h2>Models detected by {name}</h2>
        </header>
        {models.length === 0 ? (
          <div className="combo-empty-result">
            <strong>No {name} models detected</strong>
            <span className="muted">Download one from Model library, then return here to assign it.</span>
          </div>
        ) : (
          <ul className="combo-rows">
            {models.map((model) => (
              <li key={model.model_key} className="combo-row">
                <div className="combo-row-text">
                  <strong>{model.display_name || model.model_key}</strong>
                  <span className="muted">
                    {model.model_key} · {model.format ? model.format.toUpperCase() : "Unknown format"} · {sizeText(model.size_bytes)}
                  </span>
                </div>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
