// The page's endless animations in a real browser with the page's own
// styles: each runs for whoever did not ask for less motion, and none runs
// for whoever did. Every endless animation the stylesheet declares must be a
// row of the table, so that a new one cannot forget the reduced motion.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, pageStylesheet } from "./relay.mjs";

const scratch = mkdtempSync(path.join(tmpdir(), "korvane-e2e-motion-"));
let context;
let page;

// The rule that declares the animation, and markup that matches it as the
// page's components draw it.
const ENDLESS = [
  { rule: ".boot-bar span", markup: '<div class="boot-bar" role="progressbar"><span></span></div>' },
  { rule: ".work-mark.is-planning", markup: '<span class="work-mark is-planning"></span>' },
  { rule: ".work-mark.is-running", markup: '<span class="work-mark is-running"></span>' },
  { rule: ".spin", markup: '<svg class="lucide spin" width="13" height="13"></svg>' },
  {
    rule: ".progress-bar.is-indeterminate > div",
    markup: '<div class="progress-bar is-indeterminate"><div></div></div>',
  },
  {
    rule: ".setup-progress-bar.is-indeterminate > div",
    markup: '<div class="setup-progress-bar is-indeterminate"><div></div></div>',
  },
];

before(async () => {
  ({ context, page } = await launchBrowser(path.join(scratch, "browser")));
  const css = pageStylesheet();
  const body = ENDLESS.map(({ markup }, index) => `<div data-row="${index}">${markup}</div>`).join("");
  await page.setContent(`<!doctype html><html><head><style>${css}</style></head><body>${body}</body></html>`);
});

after(async () => {
  await context?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// The rows whose element runs an animation now.
const animatedRows = () =>
  page.evaluate((count) => {
    const rows = [];
    for (let index = 0; index < count; index++) {
      const row = document.querySelector(`[data-row="${index}"]`);
      const running = row.getAnimations({ subtree: true }).some((animation) => animation.playState === "running");
      if (running) rows.push(index);
    }
    return rows;
  }, ENDLESS.length);

test("every endless animation of the stylesheet is a row of the table", async () => {
  const declared = await page.evaluate(() => {
    const found = [];
    const visit = (rules) => {
      for (const rule of rules) {
        if (rule.cssRules && !(rule instanceof CSSStyleRule)) visit(rule.cssRules);
        else if (rule instanceof CSSStyleRule && rule.style.animationIterationCount.includes("infinite")) {
          found.push(rule.selectorText);
        }
      }
    };
    for (const sheet of document.styleSheets) visit(sheet.cssRules);
    return found;
  });
  assert.deepEqual([...declared].sort(), ENDLESS.map(({ rule }) => rule).sort());
});

test("endless animations run only for whoever did not ask for less motion", async () => {
  for (const { reducedMotion, expected } of [
    { reducedMotion: "no-preference", expected: ENDLESS.map((_, index) => index) },
    { reducedMotion: "reduce", expected: [] },
    { reducedMotion: "no-preference", expected: ENDLESS.map((_, index) => index) },
  ]) {
    await page.emulateMedia({ reducedMotion });
    assert.deepEqual(
      await animatedRows(),
      expected,
      `with reduced motion ${reducedMotion}: ${JSON.stringify(expected.map((index) => ENDLESS[index].rule))}`,
    );
  }
});
