// The page's modules import one another without cycles, so each reads as a
// layer on the ones below it.
import { describe, expect, it } from "vitest";
import { importCycles, importGraph } from "./importCycles";
import { pageSources } from "./pageSources";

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
    expect(graph.get("state/app.ts")).toEqual(expect.arrayContaining(["state/shared/events.ts", "state/work/projects.ts", "state/shared/host.ts"]));
    expect(importCycles(graph)).toEqual([]);
  });
});
