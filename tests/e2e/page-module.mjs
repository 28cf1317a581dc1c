// Loads one of the page's TypeScript modules (a path below desktop/ui/src)
// with the page's own esbuild, so that the test tools read the page's facts
// from its source rather than from a copy of their own.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const uiRequire = createRequire(path.join(repoRoot, "desktop/ui/package.json"));
const { buildSync } = uiRequire("esbuild");

export async function loadPageModule(source) {
  const built = buildSync({
    entryPoints: [path.join(repoRoot, "desktop/ui/src", source)],
    bundle: true,
    format: "esm",
    platform: "neutral",
    write: false,
    logLevel: "silent",
  });
  return import(`data:text/javascript;base64,${Buffer.from(built.outputFiles[0].text).toString("base64")}`);
}
