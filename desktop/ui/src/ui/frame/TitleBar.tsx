import { Command, PanelLeft, PanelRight } from "lucide-react";
import type { MouseEvent } from "react";
import { modifierName } from "../../state/dialogs/palette";
import { useApp, useAppState } from "../context";
import { MAC } from "./shortcuts";

const WORK_PAGES = ["work", "plan", "run"];

// Where the shell draws the window's controls over this bar, so the bar
// keeps that place free: macOS's round buttons at the top-left corner, the
// Linux desktop's minimise, maximise and close at the right. Outside the
// shell there is no window to control, and no room is kept.
export function windowControlsPlace(inShell: boolean, mac: boolean): "left" | "right" | null {
  if (!inShell) return null;
  return mac ? "left" : "right";
}

export function TitleBar() {
  const app = useApp();
  const sidebarHidden = useAppState((state) => state.sidebarHidden);
  const detailHidden = useAppState((state) => state.detailHidden);
  const demo = useAppState((state) => state.demo);
  const showsRun = useAppState(
    (state) =>
      WORK_PAGES.includes(state.page) &&
      state.work.currentWorkId !== null &&
      (state.work.workItems[state.work.currentWorkId]?.activeRun ?? null) !== null,
  );

  // The bar's empty stretches move the window; its buttons stay buttons.
  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    if ((event.target as HTMLElement).closest("button")) return;
    app.startDragging();
  };

  const sidebarLabel = sidebarHidden ? "Show sidebar" : "Hide sidebar";
  const detailLabel = detailHidden ? "Show run detail" : "Hide run detail";
  const controls = windowControlsPlace(app.native.inShell(), MAC);
  return (
    <header className={`titlebar ${controls ? `controls-${controls}` : ""}`} onMouseDown={onMouseDown}>
      {controls === "left" && <div className="titlebar-window-buttons" />}
      <button
        type="button"
        className="icon-button"
        aria-label={sidebarLabel}
        title={`${sidebarLabel} (${modifierName(MAC)}B)`}
        onClick={() => app.toggleSidebar()}
      >
        <PanelLeft size={16} />
      </button>
      <div className="titlebar-drag" data-drag-region />
      {demo && <span className="pill pill-demo">DEMO</span>}
      <button type="button" className="titlebar-command" onClick={() => app.openOverlay("palette")}>
        <Command size={13} />
        <span>Commands</span>
        <kbd>{modifierName(MAC)}K</kbd>
      </button>
      {showsRun && (
        <button type="button" className="icon-button" aria-label={detailLabel} title={detailLabel} onClick={() => app.toggleDetail()}>
          <PanelRight size={16} />
        </button>
      )}
      {controls === "right" && <div className="titlebar-window-controls" />}
    </header>
  );
}
