// The page's own list of the commands it sends (desktop/ui/src/lib/protocol.ts),
// loaded from its source, so that the test tools hold their stand-ins to the
// list the page itself is held to.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const uiRequire = createRequire(path.join(repoRoot, "desktop/ui/package.json"));
const { buildSync } = uiRequire("esbuild");

// A module of the page (a path under desktop/ui/src), bundled on its own.
export async function pageModule(relativePath) {
  const built = buildSync({
    entryPoints: [path.join(repoRoot, "desktop/ui/src", relativePath)],
    bundle: true,
    format: "esm",
    platform: "neutral",
    write: false,
    logLevel: "silent",
  });
  return import(`data:text/javascript;base64,${Buffer.from(built.outputFiles[0].text).toString("base64")}`);
}

const protocol = await pageModule("lib/protocol.ts");

// Name → whether the core serves it yet.
export const PAGE_COMMANDS = protocol.PAGE_COMMANDS;
export const SERVED_COMMANDS = protocol.SERVED_COMMANDS;
export const coreServes = protocol.coreServes;
// The core's error record for a name its command table does not hold.
export const unsupportedCommand = protocol.unsupportedCommand;

// Fails fast on a stand-in table that answers a command the core does not
// serve: it would hide the very gap it stands in for.
export function checkStandIn(table, what) {
  const unserved = Object.keys(table).filter((name) => !coreServes(name));
  if (unserved.length > 0) throw new Error(`${what} answers ${unserved.join(", ")}, which the core does not serve`);
  return table;
}
