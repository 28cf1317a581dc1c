import { BookOpen, Check } from "lucide-react";
import { useEffect, useState } from "react";
import { backendName } from "../../lib/protocol";
import { runRepair } from "../../state/setup/installs";
import { modelChosen, placeholderProgress } from "../../state/setup/setupCenter";
import { lastPathComponent } from "../../state/work/workItems";
import { WIZARD_STEPS, blockingWarning, connectPlan, stepLabel, stepMark, wizardFacts, wizardHead, type WizardFacts } from "../../state/dialogs/wizard";
import { useApp, useAppState, useRefusal } from "../context";
import { SetupProgressCard } from "../environment/setup/SetupProgressCard";

// A newly opened project made ready for work: git, then the tool connection.
export function ProjectSetupWizard({ path }: { path: string }) {
  const app = useApp();
  const project = useAppState((state) =>
    state.activeProject?.path === path ? state.activeProject : (state.projects.find((open) => open.path === path) ?? null),
  );
  const checks = useAppState((state) => state.environment.checks);
  const backend = useAppState((state) => state.environment.inference.backend);
  const busy = useAppState((state) => state.setup.actionState !== "idle");
  const [step, setStep] = useState(0);
  if (!project) return null;
  const facts = wizardFacts(project, checks, backend);
  const name = project.name || lastPathComponent(project.path);
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        // Once the set-up began, a press beside the dialog (a second click
        // that missed its button) does not throw the user's place away.
        if (event.target === event.currentTarget && step === 0) app.finishWizard();
      }}
    >
      <section className="dialog wizard" role="dialog" aria-modal="true" aria-label="Project setup">
        <aside className="wizard-side">
          <p className="eyebrow">WELCOME TO KORVANE</p>
          <strong className="wizard-project">{name}</strong>
          <ol className="wizard-steps">
            {WIZARD_STEPS.map((title, index) => (
              <li key={title}>
                <button
                  type="button"
                  className={`wizard-step ${index === step ? "is-current" : ""}`}
                  disabled={index > step}
                  onClick={() => setStep(index)}
                >
                  <span className="wizard-mark">{markOf(stepMark(facts, index))}</span>
                  <span>
                    <span className="wizard-step-title">{title}</span>
                    <span className="wizard-step-state">{stepLabel(facts, index, step)}</span>
                  </span>
                </button>
              </li>
            ))}
          </ol>
          <p className="dialog-note">Your code and models stay local. Downloads always ask first.</p>
        </aside>
        <div className="wizard-main">
          <header className="wizard-head">
            <span className="muted">{wizardHead(step)}</span>
            <button type="button" className="button button-small" onClick={() => app.finishWizard()}>
              Close for now
            </button>
          </header>
          {step === 0 && <Introduction name={name} onNext={() => setStep(1)} />}
          {step === 1 && <GitStep facts={facts} path={project.path} branch={project.git_branch} status={project.git_status} busy={busy} onStep={setStep} />}
          {step === 2 && <ConnectStep facts={facts} backend={backend} busy={busy} onStep={setStep} />}
          {step === 3 && <ReadyStep facts={facts} onStep={setStep} />}
        </div>
      </section>
    </div>
  );
}

function markOf(mark: ReturnType<typeof stepMark>) {
  if (mark === "ready") return <Check size={12} />;
  if (mark === "tour") return <BookOpen size={12} aria-label="Tour" />;
  return mark;
}

function Introduction({ name, onNext }: { name: string; onNext: () => void }) {
  const app = useApp();
  const points = [
    ["Plan before editing", "You see the task breakdown before workers start."],
    ["Work in isolation", "Generated changes stay out of your main working tree until reviewed."],
    ["You approve downloads", "Choosing Ollama, llama.cpp, vLLM, or LM Studio never installs software by itself."],
  ];
  return (
    <div className="wizard-body">
      <p className="eyebrow">LOCAL AI, WITH GUARDRAILS</p>
      <h2>Let’s get {name} ready</h2>
      <p className="muted">
        Korvane turns a plain-language request into a plan of small tasks, then lets local coding agents work on them side by
        side. Three short steps make this folder ready for that.
      </p>
      <ul className="wizard-points">
        {points.map(([title, text]) => (
          <li key={title}>
            <strong>{title}</strong>
            <span>{text}</span>
          </li>
        ))}
      </ul>
      <footer className="dialog-actions">
        <button type="button" className="button" onClick={() => app.finishWizard()}>
          Not now
        </button>
        <button type="button" className="button button-primary" onClick={onNext}>
          Set up this project
        </button>
      </footer>
    </div>
  );
}

interface StepProps {
  facts: WizardFacts;
  busy: boolean;
  onStep: (step: number) => void;
}

function GitStep({ facts, path, branch, status, busy, onStep }: StepProps & { path: string; branch: string | null; status: string }) {
  const app = useApp();
  return (
    <div className="wizard-body">
      <p className="eyebrow">SAFE WORKSPACES</p>
      <h2>{facts.gitReady ? "Git is ready" : "First, let’s protect your working tree"}</h2>
      <p className="muted">
        Korvane gives every worker its own Git worktree. Your current files stay where they are, and completed work is only
        applied according to the Git choice in Settings.
      </p>
      <div className="wizard-card">
        <code>{path}</code>
        <span className="muted">
          {facts.gitReady
            ? `${branch ?? "Repository"} · ${status}`
            : "No Git repository was detected. Korvane can initialize one without deleting files."}
        </span>
      </div>
      <footer className="dialog-actions">
        <button type="button" className="button" onClick={() => onStep(0)}>
          Back
        </button>
        {facts.gitReady ? (
          <button type="button" className="button button-primary" onClick={() => onStep(2)}>
            Continue
          </button>
        ) : (
          <button type="button" className="button button-primary" disabled={busy} onClick={() => void app.initializeGit()}>
            Initialize Git safely
          </button>
        )}
      </footer>
    </div>
  );
}

function ConnectStep({ facts, backend, busy, onStep }: StepProps & { backend: string }) {
  const app = useApp();
  const latestLog = useAppState((state) => state.setup.setupLog.at(-1)?.message ?? null);
  const progress = useAppState((state) => state.setup.setupProgress);
  // A chosen model: the machine's configured one, or a fleet of models.
  const chosen = useAppState((state) => modelChosen(state.environment));
  const repairRefused = useRefusal("setup.repair_safe");
  const plan = connectPlan(facts, chosen, backend);
  // Moves on by itself once the project is connected and nothing runs.
  useEffect(() => {
    if (facts.connected && !busy) onStep(3);
  }, [facts.connected, busy, onStep]);
  const blocked = facts.blocking.length > 0;
  return (
    <div className="wizard-body">
      <p className="eyebrow">LOCAL CONNECTION</p>
      <h2>{facts.connected ? "This project is connected" : "Connect Korvane to your local tools"}</h2>
      <p className="muted">
        Korvane writes a small project configuration for OpenCode and your local {backendName(backend)} server. It does not
        upload your repository or silently install a runtime.
      </p>
      {blocked ? (
        <div className="wizard-card is-warning" role="status">
          <strong>Finish system setup first</strong>
          <span>{blockingWarning(facts.blocking, backend)}</span>
        </div>
      ) : facts.connected ? (
        <div className="wizard-card">
          <strong>Two local files</strong>
          <span className="muted">korvane.toml · opencode.json / opencode.jsonc</span>
        </div>
      ) : (
        <div className="wizard-card" role="status">
          <strong>{plan.title}</strong>
          <span className="muted">{plan.text}</span>
        </div>
      )}
      {(busy || progress.active) && (
        <SetupProgressCard
          progress={
            progress.active
              ? progress
              : placeholderProgress({
                  component: "Configuration",
                  stage: "configuring",
                  step: 1,
                  totalSteps: 1,
                  message: latestLog ?? "Configuring project tools…",
                })
          }
        />
      )}
      <footer className="dialog-actions">
        <button type="button" className="button" onClick={() => onStep(1)}>
          Back
        </button>
        {blocked ? (
          <button type="button" className="button button-primary" onClick={() => app.finishWizard("setup")}>
            Open system setup
          </button>
        ) : facts.connected ? (
          <button type="button" className="button button-primary" onClick={() => onStep(3)}>
            Continue
          </button>
        ) : plan.action === "choose-models" ? (
          <button type="button" className="button button-primary" onClick={() => app.finishWizard("models")}>
            Choose models
          </button>
        ) : (
          <button
            type="button"
            className="button button-primary"
            disabled={busy || repairRefused !== null}
            title={repairRefused ?? undefined}
            onClick={() => void runRepair(app, [])}
          >
            Connect project
          </button>
        )}
      </footer>
    </div>
  );
}

function ReadyStep({ facts, onStep }: { facts: WizardFacts; onStep: (step: number) => void }) {
  const app = useApp();
  const ready = facts.gitReady && facts.connected;
  const state = (yes: boolean) => (yes ? "Ready" : "Needs attention");
  return (
    <div className="wizard-body">
      <p className="eyebrow">READY WHEN YOU ARE</p>
      <h2>{ready ? "You’re ready to build" : "One step still needs attention"}</h2>
      <p className="muted">
        {ready
          ? "Start with a plain-language request. Korvane will plan it first, then show progress while local agents work."
          : "Review the item below or open system setup. Nothing will be downloaded or changed without the action you choose."}
      </p>
      <dl className="close-facts">
        <div>
          <dt>Git safety</dt>
          <dd>{state(facts.gitReady)}</dd>
        </div>
        <div>
          <dt>Connect tools</dt>
          <dd>{state(facts.connected)}</dd>
        </div>
      </dl>
      <footer className="dialog-actions">
        <button type="button" className="button" onClick={() => onStep(facts.connected ? 1 : 2)}>
          Review setup
        </button>
        <button type="button" className="button button-primary" disabled={!ready} onClick={() => app.finishWizard()}>
          Open project
        </button>
      </footer>
    </div>
  );
}
