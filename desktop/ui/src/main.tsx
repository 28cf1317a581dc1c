import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createDemoCore } from "./demo/core";
import { demoNativeServices } from "./demo/native";
import { openDemo } from "./demo/page";
import { CoreClient, LIMITS } from "./lib/coreClient";
import { shellServices } from "./lib/native";
import { servedName } from "./lib/protocol";
import { inShell, shell } from "./lib/shell";
import { App } from "./state/app";
import { pageStorage } from "./state/shared/memory";
import { AppProvider } from "./ui/context";
import { Root } from "./ui/Root";
import "./styles/app.css";

// Demo mode is wired here alone: its stand-in core behind the client and its
// native services; the rest of the page is the same in both modes.
const flags = new URLSearchParams(window.location.search);
const demo = !inShell() || flags.has("demo");
const client = new CoreClient({ shell, demo, demoCore: demo ? createDemoCore() : undefined });
const app = new App({
  client,
  native: demo ? demoNativeServices(shellServices) : shellServices,
  storage: pageStorage(),
  firstLaunchFlag: flags.has("first-launch"),
  prefersLight: () => window.matchMedia?.("(prefers-color-scheme: light)").matches ?? false,
});

app.mount();
app.measurements.start();
// Demo mode has no boot: the page opens on the demo's world at once. The
// health poll runs in both, so the page follows a server that something
// other than its own buttons started or stopped (a repair, say).
app.health.start();
if (demo) {
  openDemo(app, { firstLaunch: flags.has("first-launch") });
  void client.start();
} else {
  void app.boot();
}
app.scheduleAutomaticUpdateCheck();

// Downloads in the core do not outlive the page that started them.
window.addEventListener("pagehide", () => {
  const cancelDownloads = servedName("model.download.cancel");
  if (cancelDownloads) client.command(cancelDownloads, {}, LIMITS.downloadCancelAll).catch(() => {});
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppProvider app={app}>
      <Root />
    </AppProvider>
  </StrictMode>,
);
