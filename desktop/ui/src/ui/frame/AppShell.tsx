import { useEffect, useRef } from "react";
import { useAppState } from "../context";
import { Overlays } from "../dialogs/Overlays";
import { EnvironmentPage } from "../pages/EnvironmentPage";
import { SettingsPage } from "../pages/SettingsPage";
import { WorkPage } from "../pages/WorkPage";
import { CalibrationNotice } from "./CalibrationNotice";
import { ErrorBanner } from "./ErrorBanner";
import { Sidebar } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { TitleBar } from "./TitleBar";
import { useShortcuts } from "./shortcuts";

function PageArea() {
  const page = useAppState((state) => state.page);
  const ref = useRef<HTMLElement>(null);
  useEffect(() => {
    ref.current?.scrollTo({ top: 0 });
  }, [page]);
  return (
    <main className="workspace" ref={ref}>
      {page === "environment" ? <EnvironmentPage /> : page === "settings" ? <SettingsPage /> : <WorkPage />}
    </main>
  );
}

export function AppShell() {
  const sidebarHidden = useAppState((state) => state.sidebarHidden);
  useShortcuts();
  return (
    <div className={`app ${sidebarHidden ? "sidebar-hidden" : ""}`}>
      <TitleBar />
      <div className="app-body">
        {!sidebarHidden && <Sidebar />}
        <div className="app-main">
          <ErrorBanner />
          <CalibrationNotice />
          <PageArea />
        </div>
      </div>
      <StatusBar />
      <Overlays />
    </div>
  );
}
