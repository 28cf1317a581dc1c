// The page sends only commands the core serves: every name the page's own
// list (desktop/ui/src/lib/protocol.ts) marks as served must be a row of the
// core's command table, as the command_names tool prints it. A name the page
// still waits for that the core now serves is pointed out, not failed: the
// change that gives the core its handler turns it on in the page.
// KORVANE_COMMAND_NAMES names the tool.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { PAGE_COMMANDS, SERVED_COMMANDS } from "../e2e/page-commands.mjs";

const tool = process.env.KORVANE_COMMAND_NAMES;
const coreNames = new Set(execFileSync(tool, { encoding: "utf8" }).split("\n").filter((line) => line !== ""));

test("the core serves every command the page sends", () => {
  // A tool that printed nothing would make every check below pass.
  assert.ok(coreNames.has("app.ping"), `${tool} printed no command table`);
  assert.deepEqual(
    SERVED_COMMANDS.filter((name) => !coreNames.has(name)),
    [],
    "the page sends these commands, which the core's table does not hold",
  );
  const waiting = Object.keys(PAGE_COMMANDS).filter((name) => !PAGE_COMMANDS[name]);
  const nowServed = waiting.filter((name) => coreNames.has(name));
  if (nowServed.length > 0) console.log(`served by the core now, still hidden by the page: ${nowServed.join(", ")}`);
  console.log(`${SERVED_COMMANDS.length} page commands, all in the core's table of ${coreNames.size}; waiting: ${waiting.join(", ")}`);
});
