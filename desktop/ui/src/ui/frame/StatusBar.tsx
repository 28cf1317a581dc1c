import { GitBranch } from "lucide-react";
import { VERSION } from "../../version";
import { backendStatusText } from "../../state/environment/checks";
import { useAppState } from "../context";

export function StatusBar() {
  const connected = useAppState((state) => state.connected);
  const project = useAppState((state) => state.activeProject);
  const backend = useAppState(({ environment }) => backendStatusText(environment.checks, environment.fleet, environment.inference.backend));
  return (
    <footer className="statusbar">
      <span className="statusbar-item">Korvane v{VERSION}</span>
      <span className={`statusbar-item core-state ${connected ? "is-ready" : "is-offline"}`}>
        <span className="dot" />
        {connected ? "Core ready" : "Core offline"}
      </span>
      {project && (
        <span className="statusbar-item">
          {project.git_branch && (
            <>
              <GitBranch size={12} />
              {project.git_branch}
            </>
          )}
          <span className="statusbar-muted">{project.git_status}</span>
        </span>
      )}
      <span className="statusbar-spacer" />
      <span className="statusbar-item">{backend}</span>
    </footer>
  );
}
