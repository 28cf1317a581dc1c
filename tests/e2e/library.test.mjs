// The model library in a real browser against the real core: downloads from
// the fake Hugging Face hub into LM Studio's models folder (which the fake LM
// Studio lists, as LM Studio does), paused or cancelled and then continued
// from the bytes already on disk, a download the hub refuses, and a guarded
// delete into the environment's trash; then the same library for Ollama (its
// pull, and `ollama rm`) and for llama.cpp and vLLM (the Hugging Face
// command-line tool and its cache). Every environment starts empty.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, test } from "node:test";
import { FakeWorld, git, screenshot } from "./fake-world.mjs";
import { repoRoot } from "./relay.mjs";

const fakeTools = path.dirname(process.env.KORVANE_FAKE_HF ?? path.join(repoRoot, "build/tests/fakes/bin/hf"));

const MiB = 1 << 20;
const FILE_SIZE = 24 * MiB;
const SETTLED_TRANSFER = 120_000;

// Each test's machine, ended after it whatever happened.
const machines = [];
// The machine the running test started, and its browser.
let current;
let browser;

after(async () => {
  for (const machine of machines.reverse()) await machine.close().catch(() => {});
});

const page = () => browser.page;
const shot = (name) => screenshot(page(), name);

// A fresh machine: its own home and state folder, one fake server of the
// given flavour (its script a function of the machine), the fake hub, and a
// core behind the relay, shown in a browser of its own.
async function freshMachine(name, flavor, script, env = () => ({})) {
  const machine = new FakeWorld(`library-${name}`);
  machines.push(machine);
  await machine.start({ flavor, serverScript: script, hub: true, env });
  browser = await machine.launchBrowser();
  current = machine;
  return machine;
}

async function showLibrary() {
  await page().getByRole("button", { name: "Environment", exact: true }).click();
  await page().getByRole("tab", { name: "Model library" }).click();
}

async function openPage(relay) {
  await page().goto(relay.url);
  await page().locator(".statusbar").waitFor();
}

const transfer = (model) => page().locator(`.transfer[data-model="${model}"]`);
const downloaded = (model) => page().locator(`.library-model[data-model="${model}"]`);
const banner = () => page().getByRole("alert");

async function startDownload(model) {
  await page().getByLabel("Model to download").fill(model);
  await page().getByRole("button", { name: "Download model" }).click();
}

// Waits until the hub has seen `count` transfers of a file's bytes and the
// last of them has ended (the client went away, or it all went out).
async function fileRequests(repo, file, count) {
  const deadline = Date.now() + SETTLED_TRANSFER;
  for (;;) {
    const requests = (await current.hub.requests()).filter((entry) => entry.path === `/cdn/${repo}/${file}`);
    const last = requests.at(-1);
    if (requests.length >= count && (last.client_closed || last.complete)) return requests;
    if (Date.now() > deadline) throw new Error(`Gave up waiting for ${count} ended transfers of ${file}: ${JSON.stringify(requests)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test("LM Studio: downloads are paused or cancelled, continue from the bytes on disk, and a refusal leaves the view usable", async () => {
  const { home, stateFolder, relay } = await freshMachine("lmstudio", "lmstudio", ({ home }) => ({
    models: [],
    models_folder: path.join(home, ".lmstudio/models"),
  }));
  const modelsFolder = path.join(home, ".lmstudio/models");
  await openPage(relay);
  await showLibrary();
  const library = page().getByRole("region", { name: "Downloaded in LM Studio" });
  await library.getByText("No downloaded models").waitFor();
  // The field starts with the suggested model, the whole example for LM Studio.
  assert.equal(await page().getByLabel("Model to download").inputValue(), "lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF:Q4_K_M");
  await shot("library-empty.png");

  const roads = [
    {
      repo: "org/Coder-GGUF",
      file: "coder-Q4_K_M.gguf",
      key: "coder-q4_k_m",
      stop: "Pause",
      stopped: "Paused · Download paused; resume when ready",
      shot: "library-paused.png",
      // "Resume" on the row itself.
      again: (model) => transfer(model).getByRole("button", { name: "Resume" }).click(),
    },
    {
      repo: "org/Helper-GGUF",
      file: "helper-Q4_K_M.gguf",
      key: "helper-q4_k_m",
      stop: "Cancel",
      stopped: "Cancelled · Download cancelled",
      shot: "library-cancelled.png",
      // A cancelled row is cleared; the same model downloaded anew continues too.
      again: async (model) => {
        await transfer(model).getByRole("button", { name: "Clear" }).click();
        await transfer(model).waitFor({ state: "detached" });
        await startDownload(model);
      },
    },
  ];
  for (const [index, road] of roads.entries()) {
    const model = `${road.repo}:Q4_K_M`;
    await current.hub.addRepository(road.repo, [{ path: road.file, size: FILE_SIZE, seed: index + 3 }]);
    // A quarter of the file comes at once, then the rest slowly, until stopped.
    await current.hub.setBehaviour(road.repo, road.file, { trickle_after: 6 * MiB });
    await startDownload(model);
    const row = transfer(model);
    await row.locator(".transfer-detail", { hasText: `Downloading · Downloading ${road.file}` }).waitFor();
    await page().waitForFunction(
      (name) => Number(document.querySelector(`.transfer[data-model="${name}"] [role=progressbar]`)?.getAttribute("aria-valuenow")) >= 25,
      model,
    );
    // While one runs no second download can start.
    assert.equal(await page().getByRole("button", { name: `Downloading ${model}…` }).isDisabled(), true);
    if (index === 0) await shot("library-downloading.png");

    await row.getByRole("button", { name: road.stop }).click();
    await row.locator(".transfer-detail", { hasText: road.stopped }).waitFor();
    const [first] = await fileRequests(road.repo, road.file, 1);
    assert.equal(first.client_closed, true, "the stop closed the transfer");
    const partial = path.join(modelsFolder, road.repo, `${road.file}.part`);
    const onDisk = statSync(partial).size;
    assert.ok(onDisk >= 6 * MiB && onDisk < FILE_SIZE, `${onDisk} bytes kept on disk`);
    assert.equal(await banner().count(), 0, "a stop the user asked for is no failure");
    await shot(road.shot);

    await current.hub.setBehaviour(road.repo, road.file, {});
    await road.again(model);
    await row.locator(".transfer-detail", { hasText: "Downloaded · Ready on disk" }).waitFor({ timeout: SETTLED_TRANSFER });
    // The hub's own log: the second transfer began where the file on disk ended.
    const requests = await fileRequests(road.repo, road.file, 2);
    assert.deepEqual(
      requests.map((entry) => [entry.range, entry.status]),
      [
        ["", 200],
        [`bytes=${onDisk}-`, 206],
      ],
    );
    assert.equal(requests[1].bytes_sent, FILE_SIZE - onDisk);
    assert.equal(statSync(path.join(modelsFolder, road.repo, road.file)).size, FILE_SIZE);
    assert.equal(existsSync(partial), false);
    await downloaded(road.key).waitFor();
  }

  // The hub refuses a file: its sentence in the one banner, the row failed,
  // and the view goes on working.
  await current.hub.addRepository("org/Locked-GGUF", [{ path: "locked-Q4_K_M.gguf", size: MiB }]);
  await current.hub.setBehaviour("org/Locked-GGUF", "locked-Q4_K_M.gguf", { status: 403 });
  await startDownload("org/Locked-GGUF:Q4_K_M");
  const refusal = "Could not download org/Locked-GGUF:Q4_K_M: Could not download locked-Q4_K_M.gguf (403).";
  await banner().getByText(refusal).waitFor();
  await transfer("org/Locked-GGUF:Q4_K_M").locator(".transfer-detail", { hasText: `Failed · ${refusal}` }).waitFor();
  assert.equal(await banner().count(), 1);
  await shot("library-refused.png");
  await banner().getByRole("button", { name: "Dismiss notification" }).click();
  await transfer("org/Locked-GGUF:Q4_K_M").getByRole("button", { name: "Clear" }).click();
  await transfer("org/Locked-GGUF:Q4_K_M").waitFor({ state: "detached" });

  // Delete, after the question: the file goes to the environment's trash.
  const deleteButton = downloaded("coder-q4_k_m").getByRole("button", { name: "Delete" });
  assert.equal(await deleteButton.getAttribute("title"), "Delete coder-q4_k_m");
  relay.confirmAnswer = false;
  await deleteButton.click();
  await relay.waitFor(() => relay.invocations.some((call) => call.command === "plugin:dialog|message"), "the question");
  relay.confirmAnswer = true;
  await deleteButton.click();
  await downloaded("coder-q4_k_m").waitFor({ state: "detached" });
  // Two questions, one deletion: the "no" sent nothing.
  assert.deepEqual(
    relay.commands.filter((command) => command.command === "model.delete").map((command) => command.payload),
    [{ model: "coder-q4_k_m" }],
  );
  const questions = relay.invocations.filter((call) => call.command === "plugin:dialog|message").map((call) => call.args);
  assert.deepEqual(questions.at(-1), {
    message: "Delete coder-q4_k_m from LM Studio? The model must not be loaded or used by a saved combination.",
    title: "Delete downloaded model",
    kind: "warning",
    okLabel: "OK",
    cancelLabel: "Cancel",
  });
  const trash = readdirSync(path.join(stateFolder, "environment/.trash/models"));
  assert.equal(trash.length, 1);
  assert.match(trash[0], /^[0-9a-f]{10}-coder-Q4_K_M\.gguf$/);
  assert.equal(existsSync(path.join(modelsFolder, "org/Coder-GGUF/coder-Q4_K_M.gguf")), false);
  await downloaded("helper-q4_k_m").waitFor();
  assert.equal(await banner().count(), 0);
  await shot("library-after-delete.png");
  assert.deepEqual(relay.unsupported(), []);
});

// A repository whose own configuration names the backend: opening it seeds
// the empty machine-wide environment with that choice.
function projectFor(machine, configuration) {
  const folder = path.join(machine.scratch, "project");
  mkdirSync(folder, { recursive: true });
  git(folder, "init", "-q", "-b", "main");
  writeFileSync(path.join(folder, "korvane.toml"), configuration);
  git(folder, "add", "-A");
  git(folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "Start");
  return folder;
}

const hostOf = (url) => new URL(url).host;

// The Hugging Face roads: the repository's cache folder, moved whole into
// the environment's trash.
const cacheFolderTrashed = (folder) => async ({ home, stateFolder }) => {
  assert.equal(existsSync(path.join(home, ".cache/huggingface/hub", folder)), false);
  const trash = readdirSync(path.join(stateFolder, "environment/.trash/models"));
  assert.equal(trash.length, 1);
  assert.match(trash[0], new RegExp(`^[0-9a-f]{10}-${folder}$`));
};

// llama.cpp and vLLM: the Hugging Face command-line tool adds the model to
// its cache, where a delete finds the repository's folder.
function huggingFaceRoad(backend, flavor, suggestion, key) {
  return {
    backend,
    flavor,
    configuration: `[inference]\nbackend = "${flavor}"\n\n[${flavor}]\nmodel = "starter"\n`,
    script: () => ({ models: [] }),
    env: ({ server }) => ({ [`KORVANE_${flavor.toUpperCase()}_BASE_URL`]: server.url, PATH: `${fakeTools}:${process.env.PATH}` }),
    suggestion,
    key,
    size: "Size unknown",
    gone: cacheFolderTrashed(`models--${key.replaceAll("/", "--")}`),
  };
}

const OTHER_ROADS = [
  {
    backend: "Ollama",
    flavor: "ollama",
    configuration: '[inference]\nbackend = "ollama"\n\n[ollama]\nmodel = "starter:1b"\n',
    script: () => ({
      models: [{ key: "starter:1b" }],
      pulls: { "qwen2.5-coder:14b": { layers: [100_000_000, 300_000_000], seconds: 1 } },
    }),
    env: ({ server }) => ({
      KORVANE_OLLAMA_BASE_URL: server.url,
      KORVANE_OLLAMA_EXECUTABLE: path.join(fakeTools, "ollama"),
      OLLAMA_HOST: hostOf(server.url),
    }),
    suggestion: "qwen2.5-coder:14b",
    key: "qwen2.5-coder:14b",
    size: "0.4 GB",
    // Ollama's own delete: the server no longer has it.
    gone: async ({ server }) => {
      const models = (await server.state()).models.map((model) => model.key);
      assert.deepEqual(models, ["starter:1b"]);
    },
  },
  huggingFaceRoad("llama.cpp", "llamacpp", "bartowski/Qwen2.5-Coder-14B-Instruct-GGUF:Q4_K_M", "bartowski/Qwen2.5-Coder-14B-Instruct-GGUF"),
  huggingFaceRoad("vLLM", "vllm", "Qwen/Qwen2.5-Coder-14B-Instruct", "Qwen/Qwen2.5-Coder-14B-Instruct"),
];

for (const road of OTHER_ROADS) {
  test(`${road.backend}: a model is added through the backend's own road, listed, and deleted after its question`, async () => {
    const machine = await freshMachine(road.flavor, road.flavor, road.script, road.env);
    const { relay } = machine;
    relay.folder = projectFor(machine, road.configuration);
    await openPage(relay);
    await page().getByRole("button", { name: "Open project" }).click();
    await page().locator(".project-name", { hasText: "project" }).waitFor();
    await showLibrary();
    const library = page().getByRole("region", { name: `Downloaded in ${road.backend}` });
    await library.waitFor();
    const field = page().getByLabel("Model to download");
    await page().waitForFunction((value) => document.querySelector(".library-field input")?.value === value, road.suggestion);

    // The model the project configures is in use: no Delete for it, and
    // its badge says what holds it (no combination is saved here).
    if (road.flavor === "ollama") {
      const starter = downloaded("starter:1b");
      const badge = starter.locator(".badge");
      await badge.waitFor();
      const holds = { "In the fleet": "Remove this model from the fleet and unload it first.", Loaded: "Unload this model first." };
      const held = (await badge.textContent()).trim();
      assert.ok(Object.hasOwn(holds, held), held);
      const refused = starter.getByRole("button", { name: "Delete" });
      assert.equal(await refused.isDisabled(), true);
      assert.equal(await refused.getAttribute("title"), holds[held]);
    }

    assert.equal(await field.inputValue(), road.suggestion);
    await page().getByRole("button", { name: "Download model" }).click();
    await transfer(road.suggestion).locator(".transfer-detail", { hasText: "Downloaded · Ready on disk" }).waitFor({ timeout: SETTLED_TRANSFER });
    const row = downloaded(road.key);
    await row.getByText(road.size).waitFor();
    await shot(`library-${road.flavor}-downloaded.png`);

    relay.confirmAnswer = true;
    await row.getByRole("button", { name: "Delete" }).click();
    await row.waitFor({ state: "detached" });
    const question = relay.invocations.findLast((call) => call.command === "plugin:dialog|message");
    assert.equal(
      question.args.message,
      `Delete ${road.key} from ${road.backend}? The model must not be loaded or used by a saved combination.`,
    );
    await road.gone(machine);
    await transfer(road.suggestion).waitFor({ state: road.suggestion === road.key ? "detached" : "attached" });
    assert.equal(await banner().count(), 0);
    await shot(`library-${road.flavor}-after-delete.png`);
    assert.deepEqual(relay.unsupported(), []);
  });
}
