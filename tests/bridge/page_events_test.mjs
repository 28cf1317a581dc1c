// The page handles only events the core writes: every name applyCoreEvent
// acts on (desktop/ui/src/state/shared/events.ts) is a row of the core's event
// table, as the event_names tool prints it, or one the page's client raises
// itself, which the core in turn never writes. The core's events the page
// leaves alone are pointed out, not failed: a page may ignore what it has no
// use for. KORVANE_EVENT_NAMES names the tool.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { loadPageModule } from "../e2e/page-module.mjs";

const tool = process.env.KORVANE_EVENT_NAMES;
const coreNames = new Set(execFileSync(tool, { encoding: "utf8" }).split("\n").filter((line) => line !== ""));
const { HANDLED_EVENTS } = await loadPageModule("state/shared/events.ts");
const { CLIENT_EVENTS } = await loadPageModule("lib/coreClient.ts");
const clientNames = new Set(Object.values(CLIENT_EVENTS));

test("the page handles only events the core writes or its client raises", () => {
  // A tool that printed nothing would make every check below pass.
  assert.ok(coreNames.has("bridge.ready"), `${tool} printed no event table`);
  assert.ok(HANDLED_EVENTS.includes("run.updated"), "the page's handled events were not read");
  assert.deepEqual(
    HANDLED_EVENTS.filter((name) => !coreNames.has(name) && !clientNames.has(name)),
    [],
    "the page handles these events, which the core's table does not hold",
  );
  assert.deepEqual(
    [...clientNames].filter((name) => coreNames.has(name)),
    [],
    "the core's table holds these names the page's client raises itself",
  );
  const ignored = [...coreNames].filter((name) => !HANDLED_EVENTS.includes(name));
  console.log(`${HANDLED_EVENTS.length - clientNames.size} core events handled by the page, of ${coreNames.size}; ignored: ${ignored.join(", ")}`);
});
