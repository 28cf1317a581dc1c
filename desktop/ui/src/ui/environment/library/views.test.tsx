// What the model library prints for each backend, rendered to markup.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { FleetStatus } from "../../../lib/protocol";
import type { TransferRow } from "../../../state/types";
import { makeApp, workingCore } from "../../../test/harness";
import { AppProvider } from "../../context";
import { ModelLibrary } from "../ModelLibrary";

function render(backend: string, fleet: FleetStatus | null, transfers: TransferRow[] = []) {
  const { app } = makeApp(workingCore([]));
  app.set({ inference: { backend, base_url: "http://127.0.0.1:1", model: null }, fleet, transfers });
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
    expect(html).toContain("at least 65,536 tokens");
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

  it("marks a model in use and keeps its Delete disabled", () => {
    const fleet: FleetStatus = {
      downloaded_models: [
        { model_key: "busy:7b", size_bytes: 4_700_000_000 },
        { model_key: "free:7b", display_name: "Free", size_bytes: 0 },
      ],
      loaded_instances: [{ instance_id: "busy-1", model_key: "busy:7b" }],
    };
    const html = render("ollama", fleet);
    const busy = /<li class="library-model" data-model="busy:7b">[\s\S]*?<\/li>/.exec(html)?.[0] ?? "";
    const free = /<li class="library-model" data-model="free:7b">[\s\S]*?<\/li>/.exec(html)?.[0] ?? "";
    expect(busy).toContain("4.7 GB");
    expect(busy).toContain("In a combination");
    expect(busy).toContain('title="Remove and unload this model from its combinations first." disabled=""');
    expect(free).toContain("Free");
    expect(free).toContain("Size unknown");
    expect(free).not.toContain("In a combination");
    expect(free).toContain('title="Delete free:7b">Delete');
  });
});
