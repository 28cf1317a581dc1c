// The page's copy of the backends' table (BACKEND_NAMES and BACKEND_ADDRESSES
// in desktop/ui/src/lib/protocol.ts, and the inference settings it shows
// before the core has answered, in state/environment/slice.ts) says what the
// core's table says, as the backend_facts tool prints it.
// KORVANE_BACKEND_FACTS names the tool.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { loadPageModule } from "../e2e/page-module.mjs";

const tool = process.env.KORVANE_BACKEND_FACTS;
const core = JSON.parse(execFileSync(tool, { encoding: "utf8" }));
const protocol = await loadPageModule("lib/protocol.ts");
const environment = await loadPageModule("state/environment/slice.ts");

const byId = (field) => Object.fromEntries(core.backends.map((row) => [row.id, row[field]]));

test("the page names and addresses the core's backends as the core does", () => {
  assert.ok(core.backends.length > 0, `${tool} printed no backends`);
  assert.deepEqual(protocol.BACKEND_NAMES, byId("name"));
  assert.deepEqual(protocol.BACKEND_ADDRESSES, byId("base_url"));
});

test("before the core answers, the page shows the core's default backend at its default address", () => {
  assert.deepEqual(environment.DEFAULT_INFERENCE, {
    backend: core.default_backend,
    base_url: byId("base_url")[core.default_backend],
    model: null,
  });
});
