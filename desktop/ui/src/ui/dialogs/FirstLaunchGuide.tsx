import { Check, X } from "lucide-react";
import { useState, type ReactNode } from "react";
import { guideEnvironment } from "../../state/dialogs/guide";
import { approveInstallation, installationsOffered, openLmStudioDownload } from "../../state/setup/installs";
import { useApp, useAppState } from "../context";
import { SetupProgressCard } from "../environment/setup/SetupProgressCard";
import { SetupResultNote } from "../environment/setup/SetupResultNote";

const PAGES = [
  {
    pill: "How it works",
    eyebrow: "WELCOME TO KORVANE",
    heading: "Build with local AI, without giving up control.",
    text: "Describe what you want in plain language. Korvane plans the work as small tasks, runs local coding agents on them in parallel, reviews each result and shows you every step.",
  },
  {
    pill: "Model Fleet",
    eyebrow: "MULTI-MODEL FLEET",
    heading: "Assign specialized roles to local models.",
    text: "One strong model plans and reviews while lighter models write code side by side. Korvane measures what your machine can carry and runs as many workers as it holds.",
  },
  {
    pill: "Git Safety",
    eyebrow: "SAFE WORKSPACES",
    heading: "Every task runs in an isolated Git worktree.",
    text: "Workers never touch your working tree. Each task gets its own branch and folder, is tested and reviewed there, and only then is merged the way you chose in Settings.",
  },
  {
    pill: "Quick Start",
    eyebrow: "GETTING STARTED",
    heading: "Start your first coding run.",
    text: "Open a repository you already have, or create a fresh project. Korvane checks the local tools first and asks before anything is downloaded.",
  },
];

function Points({ title, items }: { title?: string; items: Array<[string, string]> }) {
  return (
    <div className="guide-points">
      {title && <p className="eyebrow">{title}</p>}
      <ol>
        {items.map(([name, text]) => (
          <li key={name}>
            <strong>{name}</strong>
            <span>{text}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="wizard-card">
      <strong>{title}</strong>
      <span className="muted">{children}</span>
    </div>
  );
}

// A tool the first run needs; installing it is the Setup Center's.
function MissingTool({ title, action, children }: { title: string; action: ReactNode; children: ReactNode }) {
  return (
    <div className="wizard-card is-warning">
      <strong>{title}</strong>
      <span>{children}</span>
      <div className="dialog-actions">{action}</div>
    </div>
  );
}

// The four-page introduction shown at first launch and from Settings.
export function FirstLaunchGuide() {
  const app = useApp();
  const [index, setIndex] = useState(0);
  // One read per item: the store compares what a selector returns.
  const actionState = useAppState((state) => state.setup.actionState);
  const setupProgress = useAppState((state) => state.setup.setupProgress);
  const checks = useAppState((state) => state.environment.checks);
  const backend = useAppState((state) => state.environment.inference.backend);
  const environment = guideEnvironment({ actionState, setupProgress, checks, backend });
  const page = PAGES[index];
  const dismiss = () => app.markFirstLaunchSeen();
  const next = (label: string) => (
    <button type="button" className="button button-primary" onClick={() => setIndex(index + 1)}>
      {label}
    </button>
  );
  const back = (
    <button type="button" className="button" onClick={() => setIndex(index - 1)}>
      Back
    </button>
  );
  const openSetup = (
    <button
      type="button"
      className="button"
      onClick={() => {
        dismiss();
        app.showEnvironment("setup");
      }}
    >
      Open Setup Center
    </button>
  );
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) dismiss();
      }}
    >
      <section className="dialog guide" role="dialog" aria-modal="true" aria-label="Korvane guide">
        <header className="guide-head">
          <nav className="guide-stepper" aria-label="Guide steps">
            {PAGES.map((entry, at) => (
              <button
                type="button"
                key={entry.pill}
                className={`guide-pill ${at === index ? "is-current" : ""}`}
                aria-label={`Step ${at + 1}: ${entry.eyebrow}`}
                aria-current={at === index ? "step" : undefined}
                onClick={() => setIndex(at)}
              >
                {at < index ? <Check size={12} /> : <span>{at + 1}</span>} {entry.pill}
              </button>
            ))}
          </nav>
          <button type="button" className="icon-button" aria-label="Close guide" onClick={dismiss}>
            <X size={16} />
          </button>
        </header>
        <p className="eyebrow">{page.eyebrow}</p>
        <h2 className="guide-heading">{page.heading}</h2>
        <p className="muted">{page.text}</p>
        {index === 0 && (
          <Points
            title="HOW YOUR FIRST RUN WORKS"
            items={[
              ["Choose a code folder", "An existing Git repository, or a new project Korvane creates for you."],
              ["Connect local tools", "OpenCode and your inference server, checked before anything runs."],
              ["Review, then run", "Read the plan, change it if you like, then start the workers."],
            ]}
          />
        )}
        {index === 1 && (
          <Points
            items={[
              ["Primary Model (Planner & Reviewer)", "Breaks the request into tasks and reviews every change."],
              ["Helper Models (Parallel Coders)", "Write the code of several tasks at the same time."],
              ["Live Hardware Calibration", "Measures throughput so the number of workers fits your machine."],
            ]}
          />
        )}
        {index === 2 && (
          <Points
            items={[
              ["Isolated Git Worktrees", "Each task works on its own branch, away from your files."],
              ["Automated Verification Tests", "The project's tests run before a change is merged."],
              ["Atomic Commits & Pushes", "A finished run becomes one commit, pushed only when you ask."],
            ]}
          />
        )}
        {index === 3 && (
          <>
            {environment.kind === "progress" && <SetupProgressCard progress={environment.progress} />}
            <SetupResultNote />
            {environment.kind === "opencode" && (
              <MissingTool
                title="OpenCode is not installed yet"
                action={
                  <>
                    {installationsOffered() && (
                      <button type="button" className="button button-primary" onClick={() => void approveInstallation(app, "OpenCode")}>
                        Install OpenCode now
                      </button>
                    )}
                    {openSetup}
                  </>
                }
              >
                OpenCode is the local agent that executes code tasks in isolated Git worktrees. Install it now to finish
                initial setup.
              </MissingTool>
            )}
            {environment.kind === "lms" && (
              <MissingTool
                title="LM Studio CLI (lms) is not installed yet"
                action={
                  <>
                    {installationsOffered() && (
                      <button type="button" className="button button-primary" onClick={() => void approveInstallation(app, "lms")}>
                        Download lms CLI now
                      </button>
                    )}
                    <button type="button" className="button" onClick={() => void openLmStudioDownload()}>
                      Get LM Studio Desktop
                    </button>
                    {openSetup}
                  </>
                }
              >
                Korvane uses the official lms CLI to discover models and read runtime telemetry. The lightweight CLI can be
                downloaded without the desktop app.
              </MissingTool>
            )}
            {environment.kind === "ready" && (
              <Card title="Local environment ready">
                OpenCode and system tools are configured. You can open an existing code repository or create a fresh project.
              </Card>
            )}
            <div className="guide-cards">
              <Card title="Local & Private AI">Powered by your chosen open-source models with LM Studio, Ollama, llama.cpp or vLLM.</Card>
              <Card title="Always Available in Settings">
                You can re-open this instructive tour anytime from Settings → Help &amp; Guide.
              </Card>
            </div>
          </>
        )}
        <p className="dialog-note">Your code stays on this machine. Downloads and publishing always require the choices you make.</p>
        <footer className="dialog-actions">
          {index > 0 && back}
          {index === 0 && next("Next: Model Fleet")}
          {index === 1 && next("Next: Git Safety")}
          {index === 2 && next("Next: Quick Start")}
          {index === 3 && (
            <>
              <button
                type="button"
                className="button"
                onClick={() => {
                  dismiss();
                  void app.openProjectFolder();
                }}
              >
                Open folder…
              </button>
              <button
                type="button"
                className="button"
                onClick={() => {
                  dismiss();
                  app.openOverlay("newProjectDialog");
                }}
              >
                New project
              </button>
              <button type="button" className="button button-primary" onClick={dismiss}>
                Finish
              </button>
            </>
          )}
        </footer>
      </section>
    </div>
  );
}
