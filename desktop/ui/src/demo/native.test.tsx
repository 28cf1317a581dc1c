// Demo mode inside the window: the shell is there with its updater, but the
// demo checks for no update, and says where update checks are.
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CoreClient } from "../lib/coreClient";
import type { NativeServices } from "../lib/native";
import { App } from "../state/app";
import { AUTOMATIC_CHECK_DELAY_MS } from "../state/settings/updates";
import { FakeShell } from "../test/fakeShell";
import { MemoryStorage } from "../test/harness";
import { AppProvider } from "../ui/context";
import { SettingsPage } from "../ui/pages/SettingsPage";
import { createDemoCore } from "./core";
import { demoNativeServices } from "./native";

afterEach(() => {
  vi.useRealTimers();
});

describe("the demo's native services inside the window", () => {
  it("check for no update: nothing asks the shell's updater, and a check says where checks are", async () => {
    vi.useFakeTimers();
    const asked: string[] = [];
    const shell: NativeServices = {
      pickFolder: async () => null,
      confirm: async () => true,
      notify: async () => {},
      reveal: async () => {},
      startDragging: async () => {},
      exitApp: async () => true,
      inShell: () => true,
      checksUpdates: () => true,
      updaterConfigured: async () => (asked.push("updater_configured"), true),
      loadUpdater: () => (asked.push("updater"), Promise.reject(new Error("The updater was loaded."))),
    };
    const client = new CoreClient({ shell: new FakeShell(), demo: true, demoCore: createDemoCore(0) });
    const app = new App({ client, native: demoNativeServices(shell), storage: new MemoryStorage({ "korvane-automatic-updates": "on" }) });
    app.mount();
    const panel = () => renderToStaticMarkup(<AppProvider app={app}><SettingsPage /></AppProvider>);

    app.scheduleAutomaticUpdateCheck();
    await vi.advanceTimersByTimeAsync(AUTOMATIC_CHECK_DELAY_MS * 2);
    await app.learnUpdater();
    expect(panel()).toContain("Check for updates</button>");
    await app.checkForUpdates();
    expect(app.state.settings.update).toEqual({ status: "current", message: "Update checks are available in the installed desktop app." });
    expect(panel()).toContain("Update checks are available in the installed desktop app.");
    expect(asked).toEqual([]);
  });
});
