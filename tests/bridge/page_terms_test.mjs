// The page's copies of the records' enumerations (TIERS, ROLES, SCHEDULERS,
// DEFAULT_SCHEDULER, ANY_TIER and STATUS_GROUPS in
// desktop/ui/src/lib/protocol.ts) say what the core's tables say, as the
// record_terms tool prints them: a word the page spells differently is a
// choice the core refuses, and a group with other members a decision the
// page makes differently from the core's. KORVANE_RECORD_TERMS names the tool.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { loadPageModule } from "../e2e/page-module.mjs";

const tool = process.env.KORVANE_RECORD_TERMS;
const core = JSON.parse(execFileSync(tool, { encoding: "utf8" }));
const page = await loadPageModule("lib/protocol.ts");

test("the page spells the tiers, roles and scheduler modes as the core's tables do", () => {
  assert.ok(core.tiers.length > 0 && core.roles.length > 0, `${tool} printed no tables`);
  assert.deepEqual(Object.values(page.TIERS), core.tiers);
  assert.equal(page.ANY_TIER, core.any_tier);
  assert.deepEqual(Object.values(page.ROLES), core.roles);
  assert.deepEqual(Object.values(page.SCHEDULERS), core.schedulers);
  assert.equal(page.DEFAULT_SCHEDULER, core.default_scheduler);
});

test("the page's groups of task statuses are the core's, member for member", () => {
  assert.ok(Object.keys(core.status_groups).length > 0, `${tool} printed no status groups`);
  const sorted = (groups) =>
    Object.fromEntries(Object.entries(groups).map(([name, members]) => [name, [...members].sort()]));
  assert.deepEqual(sorted(page.STATUS_GROUPS), sorted(core.status_groups));
});
