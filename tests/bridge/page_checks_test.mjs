// The page's copy of the doctor's check ids (CHECK_IDS in
// desktop/ui/src/lib/protocol.ts), on which every decision of the page about
// a check is made, is the core's table, as the check_ids tool prints it: an
// id the core dropped would leave a page decision that never fires, and one
// the page lacks a check it cannot tell apart. KORVANE_CHECK_IDS names the tool.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { loadPageModule } from "../e2e/page-module.mjs";

const tool = process.env.KORVANE_CHECK_IDS;
const printed = (...args) => execFileSync(tool, args, { encoding: "utf8" }).split("\n").filter((line) => line !== "");
const coreIds = printed();
const { CHECK_IDS } = await loadPageModule("lib/protocol.ts");
const { LIVE_REPLACED } = await loadPageModule("demo/data.ts");

test("the page knows the core's check ids, and only those", () => {
  // A tool that printed nothing would make every check below pass.
  assert.ok(coreIds.includes("native_api"), `${tool} printed no check table`);
  const pageIds = Object.values(CHECK_IDS);
  assert.deepEqual(
    pageIds.filter((id) => !coreIds.includes(id)),
    [],
    "the page decides on these check ids, which the core's table does not hold",
  );
  assert.deepEqual(
    coreIds.filter((id) => !pageIds.includes(id)),
    [],
    "the core's table holds these check ids, which the page does not know",
  );
  assert.equal(new Set(pageIds).size, pageIds.length, "the page names one id twice");
});

// The demo core stands in for the core: its health answer replaces the
// checks the core's would, or the demo's checks would outlive a stopped
// server (or lose ones the core keeps).
test("the demo's health answer replaces the checks the core's does", () => {
  for (const which of ["answering", "silent"]) {
    const core = printed(which);
    assert.ok(core.includes("server"), `${tool} ${which} printed no live checks`);
    assert.deepEqual([...LIVE_REPLACED[which]].sort(), [...core].sort(), `the checks replaced while the server is ${which}`);
  }
});
