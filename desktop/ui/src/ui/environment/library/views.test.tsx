// What the model library prints for each backend, rendered to markup.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { FleetStatus } from "../../../lib/protocol";
import type { TransferRow } from "../../../state/library/slice";
import { chooserOf } from "../../../test/chooser";
import { makeApp, workingCore } from "../../../test/harness";
import { AppProvider } from "../../context";
import { CombinationsTab } from "../CombinationsTab";
import { ModelLibrary } from "../ModelLibrary";

function render(backend: string, fleet: FleetStatus | null, transfers: TransferRow[] = []) {
  const { app } = makeApp(workingCore([]));
  app.set({ environment: { inference: { backend, base_url: "http://127.0.0.1:1", model: null }, fleet }, library: { transfers } });
  return renderToStaticMarkup(
    <AppProvider app={app}>
      <ModelLibrary />
    </AppProvider>,
  );
}

const row = (model: string, status: TransferRow["status"]): TransferRow => ({
  model,
  backend: "ollama",
  status,
  percent: null,
  detail: "d",
  startedAt: 1,
});

describe("the model library", () => {
  it.each([
    ["lmstudio", "Downloaded in LM Studio", "Korvane downloads it into LM Studio&#x27;s models folder itself", "only enables Delete when LM Studio reports a verified file path"],
    ["ollama", "Downloaded in Ollama", "Korvane downloads it through ollama;", null],
    ["llamacpp", "Downloaded in llama.cpp", "Korvane downloads it through hf;", "Downloads use the Hugging Face CLI and its shared cache."],
    ["vllm", "Downloaded in vLLM", "Korvane downloads it through hf;", "Downloads use the Hugging Face CLI and its shared cache."],
  ])("for %s names the backend, says how it downloads and how it deletes", (backend, heading, lead, note) => {
    const html = render(backend, null);
    expect(html).toContain(heading);
    expect(html).toContain(lead);
    expect(html).toContain("No downloaded models");
    expect(html).toContain("at least 32,768 tokens, 65,536 recommended");
    if (note) expect(html).toContain(note);
    else expect(html).not.toContain("recoverable trash");
    // No transfers yet: no panel for them.
    expect(html).not.toContain(`aria-label="Transfers"`);
  });

  it("shows each transfer's controls by its state", () => {
    const html = render("ollama", null, [row("a:1b", "downloading"), row("b:1b", "paused"), row("c:1b", "failed")]);
    const controls = [...html.matchAll(/<li class="transfer is-(\w+)"[\s\S]*?<\/li>/g)].map((match) => [
      match[1],
      [...match[0].matchAll(/<button[^>]*>([^<]+)<\/button>/g)].map((button) => button[1]),
    ]);
    expect(controls).toEqual([
      ["downloading", ["Pause", "Cancel"]],
      ["paused", ["Resume", "Cancel"]],
      ["failed", ["Clear"]],
    ]);
    // A download runs: the form's button says which and waits.
    expect(html).toMatch(/<button type="submit" class="button button-primary" disabled="">.*Downloading a:1b…<\/button>/);
  });

  // The badge says what holds a model: a loaded model in no combination is
  // not "In a combination" while none is saved.
  it("marks a model in use by what holds it and keeps its Delete disabled", () => {
    const fleet: FleetStatus = {
      downloaded_models: [
        { model_key: "busy:7b", size_bytes: 4_700_000_000 },
        { model_key: "kept:7b" },
        { model_key: "fleet:7b" },
        { model_key: "free:7b", display_name: "Free", size_bytes: 0 },
      ],
      loaded_instances: [{ instance_id: "busy-1", model_key: "busy:7b" }, { instance_id: "kept-1", model_key: "kept:7b" }],
      configured_models: [{ name: "strong-1", model: "fleet:7b", tier: "strong", roles: ["planner"] }],
      combinations: [{ id: "c1", name: "Kept", models: [{ name: "strong-1", model: "kept:7b", tier: "strong", roles: ["planner"] }] }],
    };
    const html = render("ollama", fleet);
    const row = (key: string) => new RegExp(`<li class="library-model" data-model="${key}">[\\s\\S]*?<\\/li>`).exec(html)?.[0] ?? "";
    expect(row("busy:7b")).toContain("4.7 GB");
    expect(row("busy:7b")).toContain('<span class="badge">Loaded</span>');
    expect(row("busy:7b")).toContain('title="Unload this model first." disabled=""');
    expect(row("kept:7b")).toContain('<span class="badge">In a combination</span>');
    expect(row("kept:7b")).toContain('title="Remove and unload this model from its combinations first." disabled=""');
    expect(row("fleet:7b")).toContain('<span class="badge">In the fleet</span>');
    expect(row("free:7b")).toContain("Free");
    expect(row("free:7b")).toContain("Size unknown");
    expect(row("free:7b")).not.toContain('class="badge"');
    expect(row("free:7b")).toContain('title="Delete free:7b">Delete');
  });
});

// The library, the combination chooser and the models a backend without a
// fleet detected print a model's size alike.
describe("a model's size", () => {
  const fleet: FleetStatus = {
    downloaded_models: [
      { model_key: "pub/big", display_name: "Big", size_bytes: 14_700_000_000, max_context_length: 65_536 },
      { model_key: "pub/small", display_name: "Small", size_bytes: 800_000_000, max_context_length: 65_536 },
    ],
    loaded_instances: [],
    configured_models: [],
  };
  const chooser = chooserOf(fleet);
  it.each([
    ["the library", "lmstudio", <ModelLibrary />],
    ["the combination chooser", "lmstudio", chooser],
    ["the models Ollama detected", "ollama", <CombinationsTab />],
  ])("reads one decimal of gigabytes in %s", (_name, backend, view) => {
    const { app } = makeApp(workingCore([]));
    app.set({ environment: { inference: { backend, base_url: "http://127.0.0.1:1", model: null }, fleet } });
    const html = renderToStaticMarkup(<AppProvider app={app}>{view}</AppProvider>);
    expect(html).toContain("14.7 GB");
    expect(html).toContain("0.8 GB");
    expect(html).not.toMatch(/\b(15 GB|800 MB)/);
  });
});
