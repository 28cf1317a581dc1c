import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../test/fakeShell";
import { CoreClient, type CoreEvent } from "./coreClient";
import { PAGE_COMMANDS, type PageCommand, type ServedCommand } from "./protocol";

// Lets the client's awaited start-up and sends run.
const settle = () => vi.advanceTimersByTimeAsync(0);

function setup() {
  const shell = new FakeShell();
  const client = new CoreClient({ shell, demo: false });
  const events: CoreEvent[] = [];
  client.onEvent((event) => events.push(event));
  return { shell, client, events };
}

// Collects a promise's outcome without letting a rejection go unhandled.
function outcome<T>(promise: Promise<T>) {
  const result: { value?: T; error?: string; settled: boolean } = { settled: false };
  promise.then(
    (value) => Object.assign(result, { value, settled: true }),
    (error: Error) => Object.assign(result, { error: error.message, settled: true }),
  );
  return result;
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("CoreClient requests", () => {
  it("starts the shell side once, in order, and writes the command line in the protocol's shape", async () => {
    const { shell, client } = setup();
    const first = outcome(client.command("app.ping"));
    const second = outcome(client.command("projects.recent", { root: "/x" }));
    await settle();

    expect(shell.listened).toEqual(["korvane://core-message", "korvane://core-exit", "korvane://close-requested"]);
    expect(shell.invocations.filter((call) => call.command === "start_core")).toEqual([
      { command: "start_core", args: { demo: false } },
    ]);
    const [ping] = shell.lines;
    expect(ping).toMatch(/^\{"protocol":1,"id":"desktop-\d+-[0-9a-f-]{36}","type":"command","command":"app\.ping","payload":\{\}\}$/);
    const ids = shell.sent.map((line) => line.id);
    expect(new Set(ids).size).toBe(2);
    expect(shell.sent[1].payload).toEqual({ root: "/x" });
    expect(first.settled || second.settled).toBe(false);
  });

  it("hands responses that arrive out of order to their own callers", async () => {
    const { shell, client } = setup();
    const first = outcome(client.command("doctor"));
    const second = outcome(client.command("inference.config"));
    const third = outcome(client.command("projects.recent"));
    await settle();
    const [a, b, c] = shell.sent.map((line) => line.id);

    shell.respond(c, ["recent"]);
    shell.fail(a, "Doctor failed: git is missing.");
    shell.respond(b, { backend: "ollama" });
    await settle();

    expect(first.error).toBe("Doctor failed: git is missing.");
    expect(second.value).toEqual({ backend: "ollama" });
    expect(third.value).toEqual(["recent"]);
    expect(client.pendingCount).toBe(0);
  });

  it("gives a failed response without a message the generic text, and absent data an absent value", async () => {
    const { shell, client } = setup();
    const failed = outcome(client.command("run.apply"));
    const empty = outcome(client.command("project.forget"));
    await settle();
    shell.fail(shell.sent[0].id);
    shell.coreLine(JSON.stringify({ protocol: 1, id: shell.sent[1].id, type: "response", ok: true }));
    await settle();
    expect(failed.error).toBe("Korvane core command failed");
    expect(empty).toEqual({ settled: true, value: undefined });
  });

  it("on time-out rejects, sends exactly one command.cancel, and drops the late response", async () => {
    const { shell, client } = setup();
    const request = outcome(client.command("fleet.status", {}, 1_600));
    await settle();
    const id = shell.sent[0].id;

    await vi.advanceTimersByTimeAsync(1_600);
    expect(request.error).toBe("fleet.status timed out after 2 seconds");
    const cancels = shell.sentNamed("command.cancel");
    expect(cancels).toHaveLength(1);
    expect(cancels[0].payload).toEqual({ request_id: id });

    // The core's answer comes too late and changes nothing.
    shell.respond(id, { enabled: true });
    await settle();
    expect(request.error).toBe("fleet.status timed out after 2 seconds");

    // The cancel itself gets 5 s; when it expires no second cancel follows.
    await vi.advanceTimersByTimeAsync(4_999);
    expect(client.pendingCount).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(client.pendingCount).toBe(0);
    expect(shell.sentNamed("command.cancel")).toHaveLength(1);
  });

  it("cancels through the abort signal once, and refuses an already cancelled signal without sending", async () => {
    const { shell, client } = setup();
    const controller = new AbortController();
    const request = outcome(client.command("plan.generate", { goal: "g" }, 60_000, controller.signal));
    await settle();
    const id = shell.sent[0].id;

    controller.abort();
    await settle();
    expect(request.error).toBe("plan.generate cancelled");
    expect(shell.sentNamed("command.cancel").map((line) => line.payload)).toEqual([{ request_id: id }]);

    // The expiry timer was cleared with the entry: nothing more is sent.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.sentNamed("command.cancel")).toHaveLength(1);
    // The core's own "cancelled" answer finds no request.
    shell.fail(id, "Command cancelled.");
    await settle();

    const fresh = new FakeShell();
    const idle = new CoreClient({ shell: fresh, demo: false });
    const aborted = new AbortController();
    aborted.abort();
    const refused = outcome(idle.command("doctor", {}, 1_000, aborted.signal));
    await settle();
    expect(refused.error).toBe("doctor cancelled");
    expect(fresh.invocations).toEqual([]);
  });

  it("refuses, without starting or reaching the core, every command the core does not serve yet", async () => {
    const { shell, client } = setup();
    const awaited = (Object.keys(PAGE_COMMANDS) as PageCommand[]).filter((name) => !PAGE_COMMANDS[name]);
    expect(awaited).toEqual([]);
    // The names do not compile here; an untyped caller gets the core's own answer.
    const refusals = awaited.map((name) => outcome(client.command(name as ServedCommand)));
    const unknown = outcome(client.command("no.such.command" as ServedCommand));
    await settle();
    expect(refusals.map((refusal) => refusal.error)).toEqual([]);
    expect(unknown.error).toBe("Unsupported desktop command: no.such.command");
    expect(shell.invocations).toEqual([]);
  });

  it("rejects with the shell's own text when send_core fails", async () => {
    const { shell, client } = setup();
    shell.sendFailure = "Desktop command exceeds the 2 MiB IPC limit";
    const request = outcome(client.command("plan.save", { plan: {} }));
    await settle();
    expect(request.error).toBe("Desktop command exceeds the 2 MiB IPC limit");
    expect(client.pendingCount).toBe(0);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(shell.sentNamed("command.cancel")).toHaveLength(0);
  });
});

describe("CoreClient when the shell cannot start the core", () => {
  it("fails the command that asked with the shell's text, and later commands go on to send_core", async () => {
    const { shell, client } = setup();
    shell.startFailure = "Could not start korvane-core: No such file or directory";
    shell.sendFailure = "Korvane core is not running";
    const first = outcome(client.command("app.ping"));
    await settle();
    expect(first.error).toBe("Could not start korvane-core: No such file or directory");
    expect(shell.invocations.map((call) => call.command)).toEqual(["start_core"]);

    // What the shell says now, not what it said then.
    const second = outcome(client.command("projects.recent"));
    await settle();
    expect(second.error).toBe("Korvane core is not running");
    shell.sendFailure = null;
    const third = outcome(client.command("doctor"));
    await settle();
    expect(shell.invocations.map((call) => call.command)).toEqual(["start_core", "send_core", "send_core"]);
    shell.respond(shell.sent[0].id, []);
    await settle();
    expect(third.value).toEqual([]);
  });
});

describe("CoreClient events and core exit", () => {
  it("fans core events out to every handler and turns the close request into app.close_requested", async () => {
    const { shell, client, events } = setup();
    const other: string[] = [];
    const remove = client.onEvent((event) => other.push(event.event));
    await client.start();

    shell.event("run.updated", { running: 2 });
    remove();
    shell.deliver("korvane://close-requested", null);

    expect(events.map((event) => [event.event, event.data])).toEqual([
      ["run.updated", { running: 2 }],
      ["app.close_requested", {}],
    ]);
    expect(events[1]).toEqual({ protocol: 1, type: "event", event: "app.close_requested", data: {} });
    expect(other).toEqual(["run.updated"]);
  });

  it("raises bridge.malformed for an unreadable line and leaves pending requests alone", async () => {
    const { shell, client, events } = setup();
    const request = outcome(client.command("app.ping"));
    await settle();

    shell.coreLine("core panicked: not json");
    shell.coreLine("null");
    expect(events).toEqual([
      { protocol: 1, type: "event", event: "bridge.malformed", data: { payload: "core panicked: not json" } },
      { protocol: 1, type: "event", event: "bridge.malformed", data: { payload: "null" } },
    ]);
    expect(request.settled).toBe(false);

    shell.respond(shell.sent[0].id, { version: "0.8.10" });
    await settle();
    expect(request.value).toEqual({ version: "0.8.10" });
  });

  it("on core exit rejects every pending request, then announces the disconnection once", async () => {
    const { shell, client, events } = setup();
    // By the time the disconnection is announced no request is pending.
    const pendingAtDisconnect: number[] = [];
    client.onEvent((event) => {
      if (event.event === "bridge.disconnected") pendingAtDisconnect.push(client.pendingCount);
    });
    const requests = (["doctor", "runs.list", "run.start"] as const).map((name) =>
      client.command(name).catch((error: Error) => error.message),
    );
    await settle();

    shell.exit("exit status 9");
    expect(await Promise.all(requests)).toEqual([
      "Korvane core stopped: exit status 9",
      "Korvane core stopped: exit status 9",
      "Korvane core stopped: exit status 9",
    ]);
    expect(events.filter((event) => event.event === "bridge.disconnected")).toEqual([
      { protocol: 1, type: "event", event: "bridge.disconnected", data: { reason: "exit status 9" } },
    ]);
    expect(pendingAtDisconnect).toEqual([0]);
  });

  it("after a core exit starts the core again on the next command without attaching listeners twice", async () => {
    const { shell, client, events } = setup();
    await client.start();
    shell.exit("killed");

    const request = outcome(client.command("app.ping"));
    await settle();
    expect(shell.invocations.filter((call) => call.command === "start_core")).toHaveLength(2);
    expect(shell.listened).toHaveLength(3);

    shell.event("doctor.updated", { checks: [] });
    shell.respond(shell.sent[0].id, { pid: 2 });
    await settle();
    expect(events.filter((event) => event.event === "doctor.updated")).toHaveLength(1);
    expect(request.value).toEqual({ pid: 2 });
  });

  it("reconnects through restart_core and announces it", async () => {
    const { shell, client, events } = setup();
    await client.start();
    shell.exit("crashed");
    await client.restart();
    expect(shell.invocations.at(-1)).toEqual({ command: "restart_core", args: { demo: false } });
    expect(events.at(-1)?.event).toBe("bridge.reconnected");

    // Started again: the next command sends at once, without another start_core.
    void client.command("app.ping").catch(() => {});
    await settle();
    expect(shell.invocations.filter((call) => call.command === "start_core")).toHaveLength(1);
    expect(shell.sentNamed("app.ping")).toHaveLength(1);
  });

  it("fails every pending request with the disconnect text when disposed", async () => {
    const { shell, client } = setup();
    const request = outcome(client.command("doctor"));
    await settle();
    client.dispose();
    await settle();
    expect(request.error).toBe("Desktop bridge disconnected");
    shell.event("run.updated", {});
  });
});

describe("CoreClient in demo mode", () => {
  it("hands commands to the demo core and never reaches the shell", async () => {
    const shell = new FakeShell();
    const stops: string[] = [];
    const client = new CoreClient({
      shell,
      demo: true,
      demoCore: async (command, payload, emit, install) => {
        install(() => stops.push(command));
        emit({ protocol: 1, type: "event", event: "run.started", data: { command } });
        return { command, payload };
      },
    });
    const seen: string[] = [];
    client.onEvent((event) => seen.push(event.event));
    expect(await client.command("run.start", { run_id: "r" })).toEqual({ command: "run.start", payload: { run_id: "r" } });
    await client.command("run.resume");
    expect(stops).toEqual(["run.start"]);
    expect(seen).toEqual(["run.started", "run.started"]);
    await client.restart();
    expect(shell.invocations).toEqual([]);
  });
});
