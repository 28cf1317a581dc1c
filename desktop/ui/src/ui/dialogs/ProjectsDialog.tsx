import { FolderOpen, FolderPlus } from "lucide-react";
import { lastPathComponent } from "../../state/work/workItems";
import { useApp, useAppState } from "../context";
import { DialogFrame } from "./DialogFrame";

function openedOn(openedAt: string): string {
  const date = new Date(openedAt);
  return Number.isNaN(date.getTime()) ? "" : date.toLocaleDateString();
}

// The recent projects: open one, or forget it from the list.
export function ProjectsDialog() {
  const app = useApp();
  const recent = useAppState((state) => state.recentProjects);
  const activePath = useAppState((state) => state.activeProject?.path ?? null);
  const close = () => app.openOverlay("projectsDialog", false);
  return (
    <DialogFrame
      title="Projects"
      description="Korvane keeps run state inside each project's .korvane folder."
      onClose={close}
      className="projects-dialog"
    >
      {recent.length === 0 ? (
        <div className="dialog-empty">
          <strong>No projects yet</strong>
          <span>Open an existing repository or create a new one.</span>
        </div>
      ) : (
        <ul className="recent-list">
          {recent.map((project) => (
            <li key={project.path} className="recent-row">
              <button
                type="button"
                className="recent-open"
                onClick={() => {
                  close();
                  void app.openProject(project.path);
                }}
              >
                <span className="recent-name">{lastPathComponent(project.path)}</span>
                <span className="recent-path">{project.path}</span>
                <span className="recent-when">{openedOn(project.opened_at)}</span>
                {project.path === activePath && <span className="badge">Open</span>}
              </button>
              <button type="button" className="button button-small" onClick={() => void app.forgetRecentProject(project.path)}>
                Forget
              </button>
            </li>
          ))}
        </ul>
      )}
      <p className="dialog-note">
        “Forget” removes a project from this list only. Nothing on disk is deleted. Korvane automatically Git-ignores .korvane
        and removes temporary worktrees after successful work; a failed worktree is kept for inspection until that task is
        retried.
      </p>
      <footer className="dialog-actions">
        <button
          type="button"
          className="button"
          onClick={() => {
            close();
            void app.openProjectFolder();
          }}
        >
          <FolderOpen size={15} />
          Open folder…
        </button>
        <button
          type="button"
          className="button button-primary"
          onClick={() => {
            close();
            app.openOverlay("newProjectDialog");
          }}
        >
          <FolderPlus size={15} />
          New project
        </button>
      </footer>
    </DialogFrame>
  );
}
