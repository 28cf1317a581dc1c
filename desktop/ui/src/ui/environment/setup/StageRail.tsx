import { stageRail } from "../../../state/setup/setupCenter";
import { useAppState } from "../../context";

const STATE_WORDS = { optional: "Optional", done: "Done", blocked: "Blocked" } as const;

// Where the machine stands, stage by stage; hidden once every required stage is done.
export function StageRail() {
  const checks = useAppState((state) => state.environment.checks);
  const rail = stageRail(checks);
  if (!rail) return null;
  return (
    <nav className="stage-rail" aria-label="Setup stages">
      <span className="stage-rail-caption">{rail.caption}</span>
      <ol>
        {rail.stages.map((stage) => (
          <li key={stage.stage} className={`stage-rail-item is-${stage.state}`}>
            <strong>{stage.stage}</strong>
            <span>
              {stage.state === "blocked" ? `${stage.blockers} blocking` : STATE_WORDS[stage.state]} · {stage.total}{" "}
              {stage.total === 1 ? "check" : "checks"}
            </span>
          </li>
        ))}
      </ol>
    </nav>
  );
}
