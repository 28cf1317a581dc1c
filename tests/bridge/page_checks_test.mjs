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
const coreIds = execFileSync(tool, { encoding: "utf8" }).split("\n").filter((line) => line !== "");
const { CHECK_IDS } = await loadPageModule("lib/protocol.ts");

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
