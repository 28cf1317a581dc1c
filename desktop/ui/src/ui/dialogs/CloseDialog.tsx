import { cancelClose, closeApplication, closeFacts, closeQuestion, loadedModelsText } from "../../state/dialogs/closeFlow";
import { useApp, useAppState } from "../context";
import { DialogFrame } from "./DialogFrame";

export function CloseDialog() {
  const app = useApp();
  // One primitive per read: the store compares what a selector returns.
  const serverRunning = useAppState((state) => closeFacts(state).serverRunning);
  const loadedInstances = useAppState((state) => closeFacts(state).loadedInstances);
  const stopsServer = useAppState((state) => closeFacts(state).stopsServer);
  const facts = { serverRunning, loadedInstances, stopsServer };
  const step = useAppState((state) => state.dialogs.closeStep);
  const busy = step !== null;
  const question = closeQuestion(facts);
  return (
    <DialogFrame title="Close Korvane" description={question.description} onClose={busy ? null : () => cancelClose(app)}>
      <dl className="close-facts">
        <div>
          <dt>Inference server</dt>
          <dd>{facts.serverRunning ? "Running" : "Stopped"}</dd>
        </div>
        <div>
          <dt>Loaded models</dt>
          <dd>{loadedModelsText(facts.loadedInstances)}</dd>
        </div>
      </dl>
      <p className="dialog-note">{question.note}</p>
      {busy && (
        <p className="dialog-status" role="status">
          {step}
        </p>
      )}
      <footer className="dialog-actions">
        <button type="button" className="button" disabled={busy} onClick={() => cancelClose(app)}>
          Cancel
        </button>
        <button type="button" className="button" disabled={busy} onClick={() => void closeApplication(app, false)}>
          Just close
        </button>
        <button type="button" className="button button-primary" disabled={busy} onClick={() => void closeApplication(app, true)}>
          Stop &amp; close
        </button>
      </footer>
    </DialogFrame>
  );
}
