import { Check, Copy, Download, ExternalLink } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { contextNote, leadText, suggestedModel, transferRunning, type DownloadDescriptor } from "../../../state/library/library";
import { useApp, useAppState, useRefusal } from "../../context";

const COPIED_MS = 1_600;

// Where to browse for models: an address opens in the browser; a command
// is for the user's own terminal, with a copy button.
function BrowseModels({ command }: { command: string }) {
  if (/^https?:\/\//.test(command)) {
    return (
      <div className="copy-box">
        <span className="copy-hint">Optional: browse models on the model hub</span>
        <a className="copy-line browse-link" href={command} target="_blank" rel="noopener noreferrer">
          <ExternalLink size={14} />
          <span>{command}</span>
        </a>
      </div>
    );
  }
  return <CopyBox command={command} hint="Optional: browse models in a terminal" />;
}

// A command shown for the user's own terminal, with a copy button.
function CopyBox({ command, hint }: { command: string; hint: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(command);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <div className="copy-box">
      <span className="copy-hint">{hint}</span>
      <div className="copy-line">
        <code>{command}</code>
        <button type="button" className="icon-button" aria-label={`Copy ${command}`} onClick={() => void copy()}>
          {copied ? <Check size={14} /> : <Copy size={14} />}
        </button>
      </div>
    </div>
  );
}

export function AddModelPanel({ descriptor }: { descriptor: DownloadDescriptor }) {
  const app = useApp();
  const running = useAppState((state) => transferRunning(state.library.transfers));
  const downloading = useAppState((state) => state.library.transfers.find((row) => row.status === "downloading")?.model ?? null);
  const suggestion = suggestedModel(descriptor);
  const [model, setModel] = useState(suggestion);
  // A new backend (or a new suggestion for it) starts the field afresh.
  useEffect(() => setModel(suggestion), [descriptor.backend, suggestion]);
  const blank = model.trim() === "";
  const refused = useRefusal("model.download");
  return (
    <section className="library-panel" aria-label="Download a model">
      <header className="library-panel-head">
        <h2>Download a model</h2>
      </header>
      <details className="library-add" open>
        <summary>
          <strong>Add a model</strong>
          <span className="muted">Download it here; no terminal needed</span>
        </summary>
        <p className="library-lead">{leadText(descriptor)}</p>
        <form
          className="library-form"
          onSubmit={(event) => {
            event.preventDefault();
            if (!blank && !running && !refused) void app.downloadModel(model);
          }}
        >
          <label className="library-field">
            <span>Model to download</span>
            <input className="field" value={model} placeholder="Model name" spellCheck={false} onChange={(event) => setModel(event.target.value)} />
          </label>
          <button type="submit" className="button button-primary" disabled={blank || running || refused !== null} title={refused ?? undefined}>
            <Download size={14} />
            {downloading ? `Downloading ${downloading}…` : "Download model"}
          </button>
        </form>
        <p className="muted">Large models can take several minutes. Keep Korvane open; live progress and controls appear in Transfers below.</p>
        <BrowseModels command={descriptor.browse_command} />
        <p className="library-note">{contextNote(descriptor)}</p>
      </details>
    </section>
  );
}
