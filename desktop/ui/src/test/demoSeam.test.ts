// Demo mode lives behind the client: the page's entry wires the demo's core
// and native services, and no view or page operation imports the demo or
// asks whether it runs in it, bar the title bar's "DEMO" pill. What the demo
// shows comes as the answers and events of its core; what it does not carry
// out, as the client's own answer (`declined`, `localAnswer`).
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { importGraph } from "./importCycles";
import { pageSources } from "./pageSources";

// The one module that wires the demo in, and the one that reads the flag.
const WIRING = "main.tsx";
const PILL = "ui/frame/TitleBar.tsx";
const FLAG = "demo";

const inDemo = (file: string) => file.startsWith("demo/");
const isPageCode = (file: string) => file.startsWith("ui/") || file.startsWith("state/");

// The places where a module reads the demo flag: `x.demo`, `x["demo"]` and
// `{ demo }` taken apart from an object, as "<file>:<line> <text>".
function flagReads(file: string, source: string): string[] {
  const tree = ts.createSourceFile(file, source, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found: string[] = [];
  const visit = (node: ts.Node) => {
    const named =
      (ts.isPropertyAccessExpression(node) && node.name.text === FLAG) ||
      (ts.isElementAccessExpression(node) && ts.isStringLiteralLike(node.argumentExpression) && node.argumentExpression.text === FLAG) ||
      (ts.isBindingElement(node) && ts.isObjectBindingPattern(node.parent) && (node.propertyName ?? node.name).getText(tree) === FLAG);
    if (named) found.push(`${file}:${tree.getLineAndCharacterOfPosition(node.getStart(tree)).line + 1} ${node.getText(tree)}`);
    ts.forEachChild(node, visit);
  };
  visit(tree);
  return found;
}

// Every breach of the seam among `sources`: an import of the demo from
// outside it (other than the wiring), and a read of the flag in a view or a
// page operation (other than the pill).
export function seamBreaches(sources: ReadonlyMap<string, string>): string[] {
  const breaches: string[] = [];
  for (const [file, targets] of importGraph(sources)) {
    if (inDemo(file) || file === WIRING) continue;
    for (const target of targets.filter(inDemo)) breaches.push(`${file} imports ${target}`);
  }
  for (const [file, source] of sources) {
    if (isPageCode(file) && file !== PILL) breaches.push(...flagReads(file, source));
  }
  return breaches.sort();
}

describe("the demo's seam", () => {
  it("is breached by an import of the demo or a read of its flag, and by nothing else", () => {
    const breaches = seamBreaches(
      new Map([
        ["demo/data.ts", "export const DATA = 1;"],
        ["demo/core.ts", 'import { DATA } from "./data";\nimport { App } from "../state/app";'],
        ["main.tsx", 'import { createDemoCore } from "./demo/core";\nconst demo = flags.has("demo");'],
        ["lib/coreClient.ts", 'import { DATA } from "../demo/data";\nconst answer = this.demo ? local : sent;'],
        ["ui/work/Inspector.tsx", 'import { DATA } from "../../demo/data";\nconst shown = useAppState((state) => state.demo);'],
        ["ui/frame/TitleBar.tsx", "const demo = useAppState((state) => state.demo);"],
        ["state/app.ts", 'if (host["demo"]) return;\nconst { demo, client } = options;\nconst { demo: flag } = options;'],
        // Declaring and setting the pill's field reads nothing; other names are other things.
        ["state/types.ts", "export interface AppState { demo: boolean; demoCore?: string }"],
        ["state/initial.ts", "export const initial = { demo: false, demoFolder: state.demoFolder };"],
        ["lib/native.ts", 'export function demoLike() { return "demo"; }'],
      ]),
    );
    expect(breaches).toEqual([
      "lib/coreClient.ts imports demo/data.ts",
      'state/app.ts:1 host["demo"]',
      "state/app.ts:2 demo",
      "state/app.ts:3 demo: flag",
      "ui/work/Inspector.tsx imports demo/data.ts",
      "ui/work/Inspector.tsx:2 state.demo",
    ]);
  });

  it("holds on the page: only the entry wires the demo in, and only the pill reads its flag", () => {
    const sources = pageSources();
    // The walk saw the page: the entry wires the demo, the pill reads the flag.
    expect(importGraph(sources).get(WIRING)).toEqual(expect.arrayContaining(["demo/core.ts", "demo/page.ts"]));
    expect(flagReads(PILL, sources.get(PILL) ?? "")).toHaveLength(1);
    expect(seamBreaches(sources)).toEqual([]);
  });
});
