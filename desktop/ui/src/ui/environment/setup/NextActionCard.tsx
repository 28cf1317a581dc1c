import { Check, Square } from "lucide-react";
import { approveInstallation, openLmStudioDownload, runRepair } from "../../../state/setup/installs";
import { recheck, stopVerification, verifySetup } from "../../../state/setup/setupActions";
import { refusal } from "../../../state/environment/controls";
import { modelChosen, nextAction, type CardAction } from "../../../state/setup/setupCenter";
import { useApp, useAppState, useControlFacts } from "../../context";

// The buttons that only move to another view stay usable while an action runs.
const ALWAYS_USABLE = new Set<CardAction>(["open-library", "open-models", "stop-verification"]);

// The core command behind a card button, where the core may refuse it.
const COMMANDS: Partial<Record<CardAction, string>> = {
  "install-opencode": "setup.repair_safe",
  "install-lms": "setup.repair_safe",
  repair: "setup.repair_safe",
  "initialize-git": "project.initialize_git",
  verify: "smoke.start",
};

// The one recommended next step.
export function NextActionCard() {
  const app = useApp();
  const checks = useAppState((state) => state.environment.checks);
  const fleet = useAppState((state) => state.environment.fleet);
  const backend = useAppState((state) => state.environment.inference.backend);
  const steps = useAppState((state) => state.setup.verificationSteps);
  const actionState = useAppState((state) => state.setup.actionState);
  const setupLog = useAppState((state) => state.setup.setupLog);
  const facts = useControlFacts();
  const chosen = useAppState((state) => modelChosen(state.environment));
  const card = nextAction({ checks, fleet, backend, steps, actionState, setupLog, modelChosen: chosen });
  const refused = (action: CardAction) => {
    const command = COMMANDS[action];
    return command ? refusal(command, facts) : null;
  };
  const reasons = [...new Set(card.buttons.map((button) => refused(button.action)).filter((reason) => reason !== null))];

  const run = (action: CardAction) => {
    switch (action) {
      case "recheck":
        return void recheck(app);
      case "install-opencode":
        return void approveInstallation(app, "OpenCode");
      case "install-lms":
        return void approveInstallation(app, "lms");
      case "lms-desktop":
        return void openLmStudioDownload();
      case "open-library":
        return app.showEnvironment("library");
      case "open-models":
        return app.showEnvironment("models");
      case "repair":
        return void runRepair(app, []);
      case "initialize-git":
        return void app.initializeGit();
      case "verify":
        return void verifySetup(app);
      case "stop-verification":
        return stopVerification(app);
    }
  };

  return (
    <section className={`next-action${card.ready ? " is-ready" : ""}`} aria-label="Next action" data-row={card.row}>
      <div className="next-action-mark" aria-hidden="true">
        {card.ready ? <Check size={16} /> : "1"}
      </div>
      <div className="next-action-body">
        <p className="eyebrow">NEXT ACTION</p>
        <h2>{card.heading}</h2>
        <p className="next-action-text">{card.text}</p>
        {reasons.map((reason) => (
          <p key={reason} className="muted next-action-note">
            {reason}
          </p>
        ))}
        <div className="next-action-buttons">
          {card.buttons.map((button) => (
            <button
              key={button.action}
              type="button"
              className={`button${button.primary ? " button-primary" : ""}`}
              disabled={(!ALWAYS_USABLE.has(button.action) && actionState !== "idle") || refused(button.action) !== null}
              onClick={() => run(button.action)}
            >
              {button.action === "stop-verification" && <Square size={12} />}
              {button.label}
            </button>
          ))}
        </div>
      </div>
    </section>
  );
}
