// The work page's frame-level empty states; the conversation view takes the
// page over once it exists.
import { FolderOpen, FolderPlus, Sparkles } from "lucide-react";
import { useApp, useAppState } from "../context";

export function WorkPage() {
  const app = useApp();
  const project = useAppState((state) => state.activeProject);
  if (!project) {
    return (
      <div className="empty-state">
        <div className="empty-icon">
          <FolderOpen size={22} />
        </div>
        <h1>Open a project to begin</h1>
        <p>
          A project holds as much work as you start in it, and several can stay open at once. Korvane reads nothing
          until you open one.
        </p>
        <div className="empty-actions">
          <button type="button" className="button button-primary" onClick={() => void app.openProjectFolder()}>
            <FolderOpen size={15} />
            Choose a folder…
          </button>
          <button type="button" className="button" onClick={() => app.openOverlay("newProjectDialog")}>
            <FolderPlus size={15} />
            New project…
          </button>
        </div>
      </div>
    );
  }
  return (
    <div className="empty-state">
      <div className="empty-icon">
        <Sparkles size={22} />
      </div>
      <h1>What should Korvane build?</h1>
      <p>
        Describe the change. Korvane plans it first, you review the plan, and every worker runs in its own Git
        worktree.
      </p>
    </div>
  );
}
