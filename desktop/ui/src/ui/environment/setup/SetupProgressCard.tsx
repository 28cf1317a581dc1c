import { Check } from "lucide-react";
import { progressCard } from "../../../state/setup/setupCenter";
import type { SetupProgress } from "../../../state/setup/slice";

// A setup pass as it goes: the Setup Center, the conversation view, the
// first-launch guide and the project set-up wizard all show it this way.
export function SetupProgressCard({ progress }: { progress: SetupProgress }) {
  const card = progressCard(progress);
  return (
    <section className="setup-progress" role="status" aria-label="Setup progress">
      <div className="setup-progress-head">
        <div>
          <strong className="setup-progress-title">{card.title}</strong>
          <span className="setup-progress-subtitle">{card.subtitle}</span>
        </div>
        <span className="setup-progress-percent">{card.percentText}</span>
      </div>
      <div className={`setup-progress-bar${card.barWidth === null ? " is-indeterminate" : ""}`} aria-hidden="true">
        <div style={card.barWidth === null ? undefined : { width: `${card.barWidth}%` }} />
      </div>
      {card.detail && <p className="setup-progress-detail">{card.detail}</p>}
      {card.steps.length > 0 && (
        <ol className="setup-progress-steps">
          {card.steps.map((step, index) => (
            <li key={step.name} className={`is-${step.state}`} aria-current={step.state === "active" ? "step" : undefined}>
              <span className="setup-step-mark">{step.state === "done" ? <Check size={11} /> : index + 1}</span>
              {step.name}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
