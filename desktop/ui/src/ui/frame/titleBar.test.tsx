// The title bar keeps the room where the shell draws the window's controls:
// the left corner on macOS, the right end elsewhere, none outside the shell.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { makeApp, workingCore } from "../../test/harness";
import { AppProvider } from "../context";
import { TitleBar, windowControlsPlace } from "./TitleBar";

describe("the title bar's room for the window's controls", () => {
  it.each([
    [true, true, "left"],
    [true, false, "right"],
    [false, true, null],
    [false, false, null],
  ])("in the shell %s, on macOS %s: %s", (inShell, mac, place) => {
    expect(windowControlsPlace(inShell, mac)).toBe(place);
  });

  it.each([
    [true, 'class="titlebar controls-right"', '<div class="titlebar-window-controls"></div></header>'],
    [false, 'class="titlebar "', ""],
  ])("is kept at the right on Linux only inside the shell (%s), after every control of the page", (inShell, header, end) => {
    const { app, native } = makeApp(workingCore([]));
    native.shell = inShell;
    const html = renderToStaticMarkup(
      <AppProvider app={app}>
        <TitleBar />
      </AppProvider>,
    );
    expect(html).toContain(header);
    if (end) expect(html).toMatch(new RegExp(`${end}$`));
    else expect(html).not.toContain("titlebar-window");
    // The page draws no window control of its own: the shell's act, none of its could.
    expect(html).not.toMatch(/aria-label="(Minimize|Maximize|Close)"/);
  });
});
