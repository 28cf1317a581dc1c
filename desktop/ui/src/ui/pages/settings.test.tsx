// The Updates panel as the settings page prints it in each update state: the
// state's sentence, and a check button that cannot be pressed while a check
// or an installation runs.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { UpdateState } from "../../state/types";
import { makeApp, workingCore } from "../../test/harness";
import { VERSION } from "../../version";
import { AppProvider } from "../context";
import { SettingsPage } from "./SettingsPage";

function updatesPanel(update: UpdateState, automaticUpdates = true): string {
  const { app } = makeApp(workingCore([]));
  app.set({ update, automaticUpdates });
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
