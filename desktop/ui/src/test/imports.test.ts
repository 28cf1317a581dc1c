// The page's modules import one another without cycles, so each reads as a
// layer on the ones below it.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { importCycles, importGraph } from "./importCycles";

const SOURCE_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

function pageSources(): Map<string, string> {
  const sources = new Map<string, string>();
  for (const entry of readdirSync(SOURCE_ROOT, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !/\.tsx?$/.test(entry.name)) continue;
    const file = path.join(entry.parentPath, entry.name);
    sources.set(path.relative(SOURCE_ROOT, file).split(path.sep).join("/"), readFileSync(file, "utf8"));
  }
  return sources;
}

describe("import cycles", () => {
  it("are found through type-only imports, re-exports and index modules, and named as a path", () => {
    const graph = importGraph(
      new Map([
        ["state/a.ts", 'import type { B } from "./b";\nimport { react } from "react";'],
        ["state/b.ts", 'export { c } from "../lib";'],
        ["lib/index.ts", '// import { no } from "../state/d";\nimport { a } from "../state/a";'],
        ["state/d.ts", 'import "./a";\nimport styles from "./d.css";'],
        ["state/self.tsx", 'import { again } from "./self";'],
      ]),
    );
    expect(graph.get("state/d.ts")).toEqual(["state/a.ts"]);
    expect(importCycles(graph)).toEqual([
      ["lib/index.ts", "state/a.ts", "state/b.ts", "lib/index.ts"],
      ["state/self.tsx", "state/self.tsx"],
    ]);
  });

  it("none among the page's modules", () => {
    const graph = importGraph(pageSources());
    // The walk saw the page: the page's root module reaches the operations.
    expect(graph.get("state/app.ts")).toEqual(expect.arrayContaining(["state/events.ts", "state/projects.ts", "state/host.ts"]));
    expect(importCycles(graph)).toEqual([]);
  });
});
