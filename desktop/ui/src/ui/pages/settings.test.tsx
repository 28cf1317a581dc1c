// The Updates panel as the settings page prints it in each update state: the
// state's sentence, and a check button that cannot be pressed while a check
// or an installation runs; in a build without an update feed, that sentence
// alone.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { UpdateState } from "../../state/settings/slice";
import type { App } from "../../state/app";
import { MemoryStorage, makeApp, workingCore } from "../../test/harness";
import { VERSION } from "../../version";
import { AppProvider } from "../context";
import { SettingsPage } from "./SettingsPage";

function updatesPanel(update: UpdateState, automaticUpdates = true, updaterConfigured: boolean | null = true): string {
  const { app } = makeApp(workingCore([]));
  app.set({ settings: { update, automaticUpdates, updaterConfigured } });
  return panelOf(app);
}

function panelOf(app: App): string {
  const html = renderToStaticMarkup(
    <AppProvider app={app}>
      <SettingsPage />
    </AppProvider>,
  );
  const start = html.indexOf('aria-label="Updates"');
  return html.slice(start, html.indexOf("</section>", start));
}

describe("the Updates panel", () => {
  const states: Array<{ update: UpdateState; button: string; disabled: boolean }> = [
    { update: { status: "idle", message: "Check the signed release feed. Packages are verified before installation." }, button: "Check for updates", disabled: false },
    { update: { status: "checking", message: "Checking the signed release feed…" }, button: "Checking…", disabled: true },
    { update: { status: "available", message: "Version 0.9.0 is available." }, button: "Check for updates", disabled: false },
    { update: { status: "installing", message: "Downloading and verifying Korvane 0.9.0…" }, button: "Installing…", disabled: true },
    { update: { status: "installed", message: "Korvane 0.9.0 is installed. Restart the app to use it." }, button: "Check for updates", disabled: false },
    { update: { status: "error", message: "Update check failed: The update's signature does not match its content." }, button: "Check for updates", disabled: false },
  ];
  for (const { update, button, disabled } of states) {
    it(`shows "${update.message}" with "${button}" while ${update.status}`, () => {
      const html = updatesPanel(update);
      expect(html).toContain(`data-status="${update.status}">${update.message.replace("'", "&#x27;")}</span>`);
      const buttons = html.match(/<button[^>]*>(?:(?!<\/button>).)*<\/button>/g) ?? [];
      const check = buttons.at(-1) ?? "";
      expect(check).toContain(`${button}</button>`);
      expect(check.includes("disabled")).toBe(disabled);
    });
  }

  it("of a build without an update feed says so, and offers no switch or button", async () => {
    // Automatic updates are on by default, but this shell has no updater:
    // the panel, shown, asks it.
    const { app, native } = makeApp(workingCore([]), new MemoryStorage());
    native.updaterConfiguredAnswer = false;
    expect(app.state.settings.automaticUpdates).toBe(true);
    // Before the answer, nothing is offered either.
    expect(panelOf(app)).not.toContain("<button");
    await app.learnUpdater();
    const html = panelOf(app);
    expect(html).toContain(`v${VERSION}`);
    expect(html).toContain("This build has no update feed, so it cannot check for or install updates.");
    expect(html).not.toContain("<button");
    expect(html).not.toContain("Automatic");
    expect(html).not.toContain("Check the signed release feed");
    // A check asked for anyway (from nowhere the page offers) says the same.
    await app.checkForUpdates();
    expect(panelOf(app)).toContain("This build has no update feed, so it cannot check for or install updates.");
  });

  it("carries the version and the automatic-updates choice", () => {
    expect(updatesPanel({ status: "idle", message: "" })).toContain(`v${VERSION}`);
    for (const [on, chosen] of [
      [true, "Automatic"],
      [false, "Manual"],
    ] as const) {
      expect(updatesPanel({ status: "idle", message: "" }, on)).toMatch(new RegExp(`aria-checked="true"[^>]*>${chosen}<`));
    }
  });
});
