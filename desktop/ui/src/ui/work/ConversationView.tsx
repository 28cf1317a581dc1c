import { AlertTriangle, CheckCircle2, Download, ExternalLink, FolderOpen, FolderPlus, Sparkles } from "lucide-react";
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { passes, type Check } from "../../lib/protocol";
import { approveInstallation, installationsOffered, openLmStudioDownload } from "../../state/setup/installs";
import { allMerged, archiveHeading } from "../../state/work/runFacts";
import type { WorkArchive, WorkItem } from "../../state/work/slice";
import { lastPathComponent, mergedCounts } from "../../state/work/workItems";
import { useApp, useAppState } from "../context";
import { SetupProgressCard } from "../environment/setup/SetupProgressCard";
import { SetupResultNote } from "../environment/setup/SetupResultNote";
import { Composer } from "./Composer";
import { useCurrentWorkItem } from "./hooks";
import { PastWorkList } from "./PastWorkList";
import { PlanningTurn, PlanTurn } from "./PlanTurns";
import { RunBoard } from "./RunBoard";
import { RunDetailRail } from "./RunDetailRail";
import { THREAD_CLASS, ThreadViewContext, type ThreadView } from "./threadView";

const SCROLL_FOLLOW_PX = 220;

function Notice({ tone = "warning", children, actions }: { tone?: string; children: ReactNode; actions?: ReactNode }) {
  return (
    <div className={`notice tone-${tone}`}>
      <AlertTriangle size={15} className="notice-icon" />
      <div className="notice-text">{children}</div>
      {actions && <div className="notice-actions">{actions}</div>}
    </div>
  );
}

function SetupButton({ label }: { label: string }) {
  const app = useApp();
  return (
    <button
      type="button"
      className="button button-small"
      onClick={() => {
        app.set({ environmentFocus: "setup" });
        app.showPage("environment");
      }}
    >
      {label}
    </button>
  );
}

export function blockerNames(checks: Check[], loading: boolean): string[] {
  if (loading) return ["Environment check"];
  return checks.filter((check) => check.level === "FAIL").map((check) => check.name);
}

// What a finished installation did stands above whatever still needs doing.
export function Notices() {
  const result = useAppState((state) => state.setup.setupResult !== null && !state.activeProject);
  return (
    <>
      {result && <SetupResultNote />}
      <CurrentNotice />
    </>
  );
}

function CurrentNotice() {
  const app = useApp();
  const project = useAppState((state) => state.activeProject);
  const checks = useAppState((state) => state.environment.checks);
  const loading = useAppState((state) => state.environment.environmentLoading);
  const setupProgress = useAppState((state) => state.setup.setupProgress);
  const backend = useAppState((state) => state.environment.inference.backend);
  const chosen = useAppState((state) => state.combinations.combinationId);
  const combinations = useAppState((state) => state.environment.fleet?.combinations?.length ?? 0);
  const busy = useAppState((state) => state.setup.actionState !== "idle");

  if (!project) {
    if (setupProgress.active) return <SetupProgressCard progress={setupProgress} />;
    if (checks.some((check) => check.id === "opencode" && check.level === "FAIL")) {
      return (
        <Notice
          actions={
            <>
              {installationsOffered() && (
                <button type="button" className="button button-small button-primary" onClick={() => void approveInstallation(app, "OpenCode")}>
                  <Download size={13} />
                  Install OpenCode
                </button>
              )}
              <SetupButton label="Open Setup Center" />
            </>
          }
        >
          OpenCode worker is not installed yet. OpenCode executes local coding tasks in safe Git worktrees.
        </Notice>
      );
    }
    const lmStudio = !backend || backend === "lmstudio";
    if (lmStudio && checks.length > 0 && !passes(checks, "backend_cli", "lmstudio")) {
      return (
        <Notice
          actions={
            <>
              {installationsOffered() && (
                <button type="button" className="button button-small button-primary" onClick={() => void approveInstallation(app, "lms")}>
                  <Download size={13} />
                  Download lms CLI
                </button>
              )}
              <button type="button" className="button button-small" onClick={() => void openLmStudioDownload()}>
                <ExternalLink size={13} />
                Get LM Studio Desktop
              </button>
              <SetupButton label="Open Setup Center" />
            </>
          }
        >
          LM Studio CLI (lms) is not installed yet. You can download the lightweight CLI directly without installing LM Studio
          Desktop.
        </Notice>
      );
    }
    return null;
  }
  const blockers = blockerNames(checks, loading);
  if (blockers.length > 0) {
    // A folder that is not a repository can be made one from here: a run
    // needs it, and nothing else the Environment offers does it.
    const git = !loading && checks.some((check) => check.id === "git_repository" && check.level === "FAIL");
    return (
      <Notice
        actions={
          <>
            {git && (
              <button
                type="button"
                className="button button-small button-primary"
                disabled={busy}
                onClick={() => void app.initializeGit()}
              >
                Initialize Git safely
              </button>
            )}
            <SetupButton label="Open Environment" />
          </>
        }
      >
        {blockers.join(", ")} {blockers.length > 1 ? "need" : "needs"} attention before a run can start.
        {loading && <span className="notice-detail">Checking this project's tools and models…</span>}
      </Notice>
    );
  }
  if (!chosen) {
    return combinations > 0 ? (
      <Notice actions={<SetupButton label="Manage Environments" />}>
        No model environment selected. Choose one from the dropdown below to plan or run work.
      </Notice>
    ) : (
      <Notice actions={<SetupButton label="Set up Environment" />}>
        Set up your first model combination in Environment before starting work.
      </Notice>
    );
  }
  return null;
}

function ProjectPicker() {
  const app = useApp();
  const recent = useAppState((state) => state.recentProjects);
  return (
    <div className="picker">
      {recent.slice(0, 6).map((row) => (
        <button key={row.path} type="button" className="picker-row" onClick={() => void app.openProject(row.path)}>
          <strong>{lastPathComponent(row.path)}</strong>
          <span>{row.path}</span>
        </button>
      ))}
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

function EmptyConversation({ withProject }: { withProject: boolean }) {
  if (!withProject) {
    return (
      <div className="empty-state conversation-empty">
        <div className="empty-icon">
          <FolderOpen size={22} />
        </div>
        <h1>Open a project to begin</h1>
        <p>
          A project holds as much work as you start in it, and several can stay open at once. Korvane reads nothing
          until you open one.
        </p>
        <ProjectPicker />
      </div>
    );
  }
  return (
    <div className="empty-state conversation-empty">
      <div className="empty-icon">
        <Sparkles size={22} />
      </div>
      <h1>What should Korvane build?</h1>
      <p>
        Describe the change. Korvane plans it first, you review the plan, and every worker runs in its own Git worktree.
      </p>
    </div>
  );
}

function YouTurn({ text }: { text: string }) {
  return (
    <div className="turn you-turn">
      <span className="you-label">You</span>
      <p className="plain-text">{text}</p>
    </div>
  );
}

function ArchiveTurns({ archive }: { archive: WorkArchive }) {
  const { merged, total } = mergedCounts(archive.run);
  return (
    <>
      {archive.messages.map((message, index) => (
        <YouTurn key={index} text={message} />
      ))}
      {archive.run ? (
        <div className="turn summary-turn">
          <CheckCircle2 size={15} className={allMerged(archive.run) ? "tone-success-text" : "muted"} />
          <strong>{archiveHeading(archive.run)}</strong>
          <span>
            {merged}/{total} tasks merged{archive.run.applied_commit ? " · applied as one commit" : ""}.
          </span>
        </div>
      ) : archive.plan ? (
        <div className="turn summary-turn">
          <CheckCircle2 size={15} className="muted" />
          <strong>Plan prepared</strong>
          <span>{archive.plan.tasks.length} tasks planned.</span>
        </div>
      ) : null}
    </>
  );
}

// The current goals: the messages, else the goal the turn stands for.
function currentGoals(item: WorkItem, planning: boolean): string[] {
  if (item.messages.length > 0) return item.messages;
  const goal = item.submittedGoal || item.activeRun?.goal || item.plan?.goal || (planning ? item.goal : "");
  return goal ? [goal] : [];
}

function Thread({ item }: { item: WorkItem }) {
  const ref = useRef<HTMLDivElement>(null);
  const planning = item.planStartedAt !== null;
  // Goals sent without a plan (a first planning that failed) leave the
  // conversation empty: it asks again what to build, the goal still in the
  // composer.
  const empty = item.archives.length === 0 && !item.plan && !item.activeRun && !planning;
  // Follow new turns only when the reader is already near the end.
  const nearEnd = useRef(true);
  const [view] = useState<ThreadView>(() => ({
    follow: (thread) => {
      if (nearEnd.current) thread.scrollTop = thread.scrollHeight;
    },
  }));
  useLayoutEffect(() => {
    if (ref.current) view.follow(ref.current);
  }, [item.plan, item.activeRun, planning, view]);
  return (
    <ThreadViewContext.Provider value={view}>
      <div
        className={THREAD_CLASS}
        ref={ref}
        onScroll={(event) => {
          const thread = event.currentTarget;
          nearEnd.current = thread.scrollHeight - thread.scrollTop - thread.clientHeight <= SCROLL_FOLLOW_PX;
        }}
      >
        <div className="thread-inner">
          <Notices />
          <PastWorkList shownRunId={item.activeRun?.run_id ?? null} />
          {empty ? (
            <EmptyConversation withProject />
          ) : (
            <>
              {item.archives.map((archive) => (
                <ArchiveTurns key={archive.id} archive={archive} />
              ))}
              {(item.plan || item.activeRun || planning) &&
                currentGoals(item, planning).map((goal, index) => <YouTurn key={index} text={goal} />)}
              {planning && <PlanningTurn item={item} />}
              {item.plan && !planning && <PlanTurn item={item} plan={item.plan} />}
              {item.activeRun && <RunBoard item={item} run={item.activeRun} />}
            </>
          )}
        </div>
      </div>
    </ThreadViewContext.Provider>
  );
}

export function ConversationView() {
  const project = useAppState((state) => state.activeProject);
  const item = useCurrentWorkItem();
  const railHidden = useAppState((state) => state.detailHidden);
  if (!project || !item) {
    return (
      <div className="conversation-page">
        <div className="conversation">
          <div className="thread">
            <div className="thread-inner">
              <Notices />
              <EmptyConversation withProject={false} />
            </div>
          </div>
        </div>
      </div>
    );
  }
  return (
    <div className="conversation-page">
      <div className="conversation">
        <Thread item={item} />
        <Composer item={item} />
      </div>
      {item.activeRun && !railHidden && <RunDetailRail item={item} run={item.activeRun} />}
    </div>
  );
}
