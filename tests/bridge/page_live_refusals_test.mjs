// The page refuses while a run is live exactly what the core refuses then:
// among the commands the page has a use for, the list of
// desktop/ui/src/state/environment/controls.ts (which disables their controls) and the
// demo's refusals are the rows of the core's command table that carry a
// live-run refusal, as the live_refusals tool prints them, and the demo says
// each in the core's words. KORVANE_LIVE_REFUSALS names the tool.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { loadPageModule } from "../e2e/page-module.mjs";
import { PAGE_COMMANDS } from "../e2e/page-commands.mjs";

const tool = process.env.KORVANE_LIVE_REFUSALS;
const core = JSON.parse(execFileSync(tool, { encoding: "utf8" }));
const { REFUSED_WHILE_A_RUN_IS_LIVE } = await loadPageModule("state/environment/controls.ts");
const { WHILE_A_RUN_IS_LIVE, refusalWhileLive } = await loadPageModule("demo/core.ts");

// The core's refusals of the commands the page sends: the core also refuses
// "app.shutdown", which the page never sends (its close flow ends the core
// through the shell).
const coreRefused = Object.keys(core).filter((name) => Object.hasOwn(PAGE_COMMANDS, name)).sort();

test("the page disables while a run is live what the core refuses then, and nothing else", () => {
  // A tool that printed nothing would leave only the page's side to check.
  assert.ok(Object.hasOwn(core, "inference.configure"), `${tool} printed no live-run refusals`);
  assert.deepEqual([...REFUSED_WHILE_A_RUN_IS_LIVE].sort(), coreRefused);
});

test("the demo refuses the same commands in the core's own words", () => {
  assert.deepEqual(Object.keys(WHILE_A_RUN_IS_LIVE).sort(), coreRefused);
  for (const name of coreRefused) assert.equal(refusalWhileLive(name), core[name], name);
});
