// The self-update flow on the page state, with the shell's updater scripted:
// each outcome's state and sentence, when the user is asked, and when the
// automatic check runs.
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage, makeApp, settled, workingCore } from "../../test/harness";
import type { UpdateState } from "./slice";
import { AUTOMATIC_CHECK_DELAY_MS } from "./updates";

const newer = { version: "0.9.0", rid: 7, currentVersion: "0.8.10" };
const question = {
  message: "Korvane 0.9.0 is available. Download the signed package and install it now?",
  title: "Korvane update",
  kind: "info",
};

function setUp(automatic: boolean) {
  const storage = new MemoryStorage({ "korvane-automatic-updates": automatic ? "on" : "off" });
  return makeApp(workingCore([]), storage);
}

describe("an update check", () => {
  const outcomes: Array<{
    name: string;
    arrange: (made: ReturnType<typeof setUp>) => void;
    automatic?: boolean;
    automaticUpdates?: boolean;
    update: UpdateState;
    asked: boolean;
    installed: boolean;
  }> = [
    {
      name: "outside the shell",
      arrange: ({ native }) => (native.shell = false),
      update: { status: "current", message: "Update checks are available in the installed desktop app." },
      asked: false,
      installed: false,
    },
    {
      name: "in a build without an update feed",
      arrange: ({ native }) => (native.updaterConfiguredAnswer = false),
      update: { status: "current", message: "This build has no update feed, so it cannot check for or install updates." },
      asked: false,
      installed: false,
    },
    {
      name: "with no newer release",
      arrange: () => {},
      update: { status: "current", message: "Korvane is up to date." },
      asked: false,
      installed: false,
    },
    {
      name: "whose feed fails",
      arrange: ({ native }) => (native.updater.found = new Error("SSL certificate problem: self-signed certificate")),
      update: { status: "error", message: "Update check failed: SSL certificate problem: self-signed certificate" },
      asked: false,
      installed: false,
    },
    {
      name: "of the user, agreed to",
      arrange: ({ native }) => (native.updater.found = newer),
      automaticUpdates: true,
      update: { status: "installed", message: "Korvane 0.9.0 is installed. Restart the app to use it." },
      asked: true,
      installed: true,
    },
    {
      name: "of the user, declined",
      arrange: ({ native }) => {
        native.updater.found = newer;
        native.confirmAnswer = false;
      },
      update: { status: "available", message: "Version 0.9.0 is available." },
      asked: true,
      installed: false,
    },
    {
      name: "whose package the shell refuses",
      arrange: ({ native }) => {
        native.updater.found = newer;
        native.updater.installAnswer = new Error("The update's signature does not match its content.");
      },
      update: { status: "error", message: "Update check failed: The update's signature does not match its content." },
      asked: true,
      installed: true,
    },
    {
      name: "due automatically, with automatic updates on",
      arrange: ({ native }) => (native.updater.found = newer),
      automatic: true,
      automaticUpdates: true,
      update: { status: "installed", message: "Korvane 0.9.0 is installed. Restart the app to use it." },
      asked: false,
      installed: true,
    },
    {
      name: "due automatically, with automatic updates off",
      arrange: ({ native }) => {
        native.updater.found = newer;
        native.confirmAnswer = false;
      },
      automatic: true,
      automaticUpdates: false,
      update: { status: "available", message: "Version 0.9.0 is available." },
      asked: true,
      installed: false,
    },
  ];
  for (const outcome of outcomes) {
    it(`${outcome.name} ends ${outcome.update.status}: "${outcome.update.message}"`, async () => {
      const made = setUp(outcome.automaticUpdates ?? false);
      outcome.arrange(made);
      const { app, native } = made;
      await app.checkForUpdates(outcome.automatic ?? false);
      expect(app.state.settings.update).toEqual(outcome.update);
      expect(native.confirms).toEqual(outcome.asked ? [question] : []);
      expect(native.updater.installed).toEqual(outcome.installed ? [newer] : []);
      // A release found is always given back to the shell.
      if (native.updater.found === newer) expect(native.updater.closed).toEqual([newer]);
      // The updater's client is loaded only where the shell has an updater.
      expect(native.updaterLoads).toBe(native.shell && native.updaterConfiguredAnswer ? 1 : 0);
      if (native.updaterLoads > 0) expect(native.updater.checks).toEqual([30_000]);
      // Update failures stay in the Updates panel.
      expect(app.state.banner).toBeNull();
      // What the shell said of its updater is kept for the Updates panel.
      expect(app.state.settings.updaterConfigured).toBe(native.shell ? native.updaterConfiguredAnswer : null);
    });
  }

  it("shows each step while it runs, and starts no second check meanwhile", async () => {
    const { app, native } = setUp(false);
    let finish: () => void = () => {};
    native.updater.found = newer;
    native.updater.installAnswer = new Promise<void>((resolve) => (finish = resolve));
    const first = app.checkForUpdates();
    expect(app.state.settings.update).toEqual({ status: "checking", message: "Checking the signed release feed…" });
    await settled();
    expect(app.state.settings.update).toEqual({ status: "installing", message: "Downloading and verifying Korvane 0.9.0…" });
    await app.checkForUpdates();
    await app.checkForUpdates(true);
    expect(native.updater.checks).toHaveLength(1);
    finish();
    await first;
    expect(app.state.settings.update.status).toBe("installed");
    // A new check starts from checking again.
    native.updater.found = null;
    await app.checkForUpdates();
    expect(app.state.settings.update).toEqual({ status: "current", message: "Korvane is up to date." });
  });
});

describe("the automatic check", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  const cases = [
    { name: "runs after the start with automatic updates on", automatic: true, switchTo: null, checks: 1 },
    { name: "does not run with automatic updates off", automatic: false, switchTo: null, checks: 0 },
    { name: "does not run when they are turned off before it is due", automatic: true, switchTo: false, checks: 0 },
    { name: "runs once they are turned on", automatic: false, switchTo: true, checks: 1 },
  ];
  for (const test of cases) {
    it(test.name, async () => {
      vi.useFakeTimers();
      const { app, native } = setUp(test.automatic);
      native.updater.found = newer;
      app.scheduleAutomaticUpdateCheck();
      await vi.advanceTimersByTimeAsync(AUTOMATIC_CHECK_DELAY_MS / 2);
      if (test.switchTo !== null) app.setAutomaticUpdates(test.switchTo);
      await vi.advanceTimersByTimeAsync(AUTOMATIC_CHECK_DELAY_MS - 1);
      // Turning the switch on puts the check a whole delay after the switch.
      expect(native.updater.checks).toHaveLength(test.switchTo === true ? 0 : test.checks);
      await vi.advanceTimersByTimeAsync(AUTOMATIC_CHECK_DELAY_MS);
      expect(native.updater.checks).toHaveLength(test.checks);
      expect(native.confirms).toEqual([]);
      expect(native.updater.installed).toEqual(test.checks ? [newer] : []);
    });
  }

  it("does not load the updater in a build without an update feed", async () => {
    vi.useFakeTimers();
    const { app, native } = setUp(true);
    native.updaterConfiguredAnswer = false;
    native.updater.found = newer;
    app.scheduleAutomaticUpdateCheck();
    await vi.advanceTimersByTimeAsync(AUTOMATIC_CHECK_DELAY_MS * 2);
    expect(native.updaterLoads).toBe(0);
    expect(app.state.settings.updaterConfigured).toBe(false);
  });

  it("waits for the shell: outside it, nothing is scheduled", async () => {
    vi.useFakeTimers();
    const { app, native } = setUp(true);
    native.shell = false;
    app.scheduleAutomaticUpdateCheck();
    await vi.advanceTimersByTimeAsync(AUTOMATIC_CHECK_DELAY_MS * 2);
    expect(app.state.settings.update.status).toBe("idle");
  });
});
