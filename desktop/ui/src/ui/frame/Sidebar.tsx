import {
  AlertTriangle,
  Check,
  ChevronDown,
  ChevronRight,
  FolderOpen,
  FolderPlus,
  Loader2,
  MoreHorizontal,
  Plus,
  Server,
  Settings,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { ProjectInfo } from "../../lib/protocol";
import type { Page } from "../../state/shared/types";
import type { SidebarEntry } from "../../state/work/slice";
import { lastPathComponent } from "../../state/work/workItems";
import { useApp, useAppState } from "../context";
import { useEscape } from "../keys";
import { Logo } from "./Logo";

function StatusMark({ status, attention }: Pick<SidebarEntry, "status" | "attention">) {
  if (status === "complete" && attention)
    return <AlertTriangle size={13} className="work-mark is-attention" aria-label="finished with problems" />;
  if (status === "complete") return <Check size={13} className="work-mark is-complete" aria-label="complete" />;
  return <span className={`work-mark is-${status}`} aria-label={status} />;
}

function ProjectMenu({ project, onClose }: { project: ProjectInfo; onClose: () => void }) {
  const app = useApp();
  const ref = useRef<HTMLDivElement>(null);
  const revealDeclined = app.native.declined?.("reveal") ?? null;
  useEscape(onClose);
  useEffect(() => {
    const onPointer = (event: PointerEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) onClose();
    };
    document.addEventListener("pointerdown", onPointer);
    return () => document.removeEventListener("pointerdown", onPointer);
  }, [onClose]);
  const item = (label: string, act: () => void, declined: string | null = null) => (
    <button
      type="button"
      role="menuitem"
      disabled={declined !== null}
      title={declined ?? undefined}
      onClick={() => {
        onClose();
        act();
      }}
    >
      {label}
    </button>
  );
  return (
    <div className="menu" role="menu" ref={ref}>
      {item("Go to folder", () => void app.reveal(project.path, "project"), revealDeclined)}
      {item("Set up project…", () => void app.reopenWizard(project.path))}
      {item("Close project", () => void app.closeProject(project.path))}
    </div>
  );
}

function ProjectGroup({ project, active }: { project: ProjectInfo; active: boolean }) {
  const app = useApp();
  const [menuOpen, setMenuOpen] = useState(false);
  const entries = useAppState((state) => state.work.sidebar);
  const currentWorkId = useAppState((state) => state.work.currentWorkId);
  const page = useAppState((state) => state.page);
  const items = entries.filter((entry) => entry.projectPath === project.path);
  const onWorkPage = page === "work" || page === "plan" || page === "run";
  return (
    <section className={`project-group ${active ? "is-active" : ""}`}>
      <div className="project-row">
        <button
          type="button"
          className="project-open"
          title={project.path}
          onClick={() => void (active ? app.showPage("work") : app.openProject(project.path, project))}
        >
          {active ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
          <span className="project-name">{project.name}</span>
          {project.git_branch && <span className="project-branch">{project.git_branch}</span>}
        </button>
        <button
          type="button"
          className="icon-button project-more"
          aria-label={`${project.name} menu`}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen((open) => !open)}
        >
          <MoreHorizontal size={15} />
        </button>
        {menuOpen && <ProjectMenu project={project} onClose={() => setMenuOpen(false)} />}
      </div>
      {active && (
        <div className="work-list">
          {items.length === 0 && <p className="work-empty">No work yet.</p>}
          {items.map((entry) => (
            <button
              type="button"
              key={entry.id}
              className={`row-button ${onWorkPage && entry.id === currentWorkId ? "is-current" : ""}`}
              onClick={() => void app.selectWorkItem(entry.id)}
            >
              <StatusMark status={entry.status} attention={entry.attention} />
              <span className="work-title">{entry.title}</span>
            </button>
          ))}
          <button type="button" className="row-button work-new" onClick={() => void app.newWork(project.path)}>
            <Plus size={13} />
            <span>New work</span>
          </button>
        </div>
      )}
    </section>
  );
}

function PageRow({ page, icon, label, children }: { page: Page; icon: ReactNode; label: string; children?: ReactNode }) {
  const app = useApp();
  const current = useAppState((state) => state.page === page);
  return (
    <button type="button" className={`row-button nav-row ${current ? "is-current" : ""}`} onClick={() => app.showPage(page)}>
      {icon}
      <span>{label}</span>
      {children}
    </button>
  );
}

export function Sidebar() {
  const app = useApp();
  const projects = useAppState((state) => state.projects);
  const opening = useAppState((state) => state.openingProject);
  const activePath = useAppState((state) => state.activeProject?.path ?? null);
  const needsAttention = useAppState(
    (state) => !state.environment.environmentLoading && state.environment.checks.some((check) => check.level === "FAIL"),
  );
  return (
    <nav className="sidebar" aria-label="Projects">
      <div className="sidebar-brand">
        <Logo size={24} />
        <span>Korvane</span>
      </div>
      <div className="sidebar-actions">
        <button type="button" className="button button-primary" onClick={() => void app.openProjectFolder()}>
          <FolderOpen size={15} />
          Open project
        </button>
        <button
          type="button"
          className="button icon-only"
          aria-label="New project"
          title="New project"
          onClick={() => app.openOverlay("newProjectDialog")}
        >
          <FolderPlus size={15} />
        </button>
      </div>
      <div className="sidebar-heading">Projects</div>
      <div className="sidebar-projects">
        {opening && (
          <p className="sidebar-opening" role="status">
            <Loader2 size={13} className="spin" />
            Opening {lastPathComponent(opening)}…
          </p>
        )}
        {projects.length === 0 && !opening && <p className="sidebar-empty">No project is open yet.</p>}
        {projects.map((project) => (
          <ProjectGroup key={project.path} project={project} active={project.path === activePath} />
        ))}
      </div>
      <div className="sidebar-foot">
        <PageRow page="environment" icon={<Server size={15} />} label="Environment">
          {needsAttention && (
            <span className="attention" title="The inference environment needs attention">
              <AlertTriangle size={13} />
            </span>
          )}
        </PageRow>
        <PageRow page="settings" icon={<Settings size={15} />} label="Settings" />
      </div>
    </nav>
  );
}
