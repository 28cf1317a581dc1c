import { Download, ExternalLink, Play, RotateCw, Square } from "lucide-react";
import { backendName, shownBackend } from "../../../lib/protocol";
import { approveInstallation, openLmStudioDownload } from "../../../state/setup/installs";
import { controlServer, switchBackend } from "../../../state/setup/setupActions";
import { BACKEND_CHOICES, offersLmsInstall, offersOllamaInstall, ollamaInstallable, serverPanel } from "../../../state/setup/setupCenter";
import { useApp, useAppState, useRefusal } from "../../context";

const platform = typeof navigator !== "undefined" ? navigator.platform : "";

const SERVER_RUNNING = [
  { action: "restart", label: "Restart server", Icon: RotateCw },
  { action: "stop", label: "Stop server", Icon: Square },
] as const;
const SERVER_STOPPED = [{ action: "start", label: "Start server", Icon: Play }] as const;

// The machine-wide choice of inference backend and the control of its local server.
export function BackendPanel() {
  const app = useApp();
  const inference = useAppState((state) => state.environment.inference);
  const checks = useAppState((state) => state.environment.checks);
  const status = useAppState((state) => state.environment.serverStatus);
  const actionState = useAppState((state) => state.setup.actionState);
  const serverBusy = useAppState((state) => state.setup.serverBusy);
  const backend = inference.backend;
  const switching = actionState === "switching-backend";
  const idle = actionState === "idle";
  const server = serverPanel(backend, status, checks, inference);
  // The server commands act on a project's own configuration; the switch
  // and the installations wait while a run holds the environment.
  const serverRefused = useRefusal("inference.server.start");
  const switchRefused = useRefusal("inference.configure");
  const installRefused = useRefusal("setup.repair_safe");
  const serverButtonsOff = serverBusy || !idle || serverRefused !== null;
  return (
    <section className="panel backend-panel" aria-label="Inference backend">
      <h3>Inference backend</h3>
      <div className="backend-choice-head">
        <strong>{switching ? "Switching local inference service…" : "Local inference service"}</strong>
        {switching && <span className="badge tone-info">Switching…</span>}
      </div>
      <p className="muted">
        LM Studio keeps full fleet and live capacity calibration support. Ollama uses a conservative single-worker fallback
        without guessing capacity. llama.cpp and vLLM provide native local inference endpoints with tailored concurrency and
        slot tracking. The choice is this machine's: every project uses it.
      </p>
      <div className="backend-choice" role="radiogroup" aria-label="Inference backend">
        {BACKEND_CHOICES.map((id) => (
          <button
            key={id}
            type="button"
            role="radio"
            aria-checked={backend === id}
            className={`backend-option${backend === id ? " is-selected" : ""}`}
            disabled={!idle || switchRefused !== null}
            title={switchRefused ?? undefined}
            onClick={() => void switchBackend(app, id)}
          >
            {backendName(id)}
          </button>
        ))}
      </div>

      <div className="server-control" aria-label={server.title} role="group">
        <div className="server-control-head">
          <strong>{server.title}</strong>
          <span className={`badge ${serverBusy ? "tone-info" : server.running ? "tone-success" : ""}`}>
            {serverBusy ? "Working…" : server.running ? "Running" : "Stopped"}
          </span>
        </div>
        {serverRefused && <p className="server-control-reason">{serverRefused}</p>}
        <p className="muted">
          {server.running ? `Listening at ${server.address}` : "Server is not running. Start it to run local models."}
        </p>
        <div className="server-buttons">
          {(server.running ? SERVER_RUNNING : SERVER_STOPPED).map(({ action, label, Icon }) => (
            <button
              key={action}
              type="button"
              className={`button button-small${action === "start" ? " button-primary" : ""}`}
              disabled={serverButtonsOff}
              title={serverRefused ?? undefined}
              onClick={() => void controlServer(app, action)}
            >
              <Icon size={12} />
              {label}
            </button>
          ))}
        </div>
      </div>

      {backend === "ollama" && (
        <div className="backend-note">
          <strong>No surprise downloads</strong>
          <span>
            Choosing Ollama changes this machine's inference backend for every project. It never installs software.
            {ollamaInstallable(platform) &&
              " If you install it here, the runtime is roughly 300 MB; models are separate and can be several GB."}
          </span>
          {offersOllamaInstall(checks, platform) && (
            <button
              type="button"
              className="button button-small"
              disabled={!idle || installRefused !== null}
              title={installRefused ?? undefined}
              onClick={() => void approveInstallation(app, "Ollama")}
            >
              <Download size={12} />
              {actionState === "installing" ? "Installing Ollama…" : "Install Ollama…"}
            </button>
          )}
        </div>
      )}
      {shownBackend(backend) === "lmstudio" && offersLmsInstall(checks) && (
        <div className="backend-note">
          <strong>LM Studio CLI (lms)</strong>
          <span>
            Download the official lightweight lms CLI directly (headless, no desktop app required), or install the full LM
            Studio Desktop app.
          </span>
          <div className="server-buttons">
            <button
              type="button"
              className="button button-small"
              disabled={!idle || installRefused !== null}
              title={installRefused ?? undefined}
              onClick={() => void approveInstallation(app, "lms")}
            >
              <Download size={12} />
              Download lms CLI
            </button>
            <button type="button" className="button button-small" onClick={() => void openLmStudioDownload()}>
              <ExternalLink size={12} />
              Get LM Studio Desktop
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
