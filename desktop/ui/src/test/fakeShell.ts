// A stand-in for the desktop shell in unit tests: it records what the page
// invokes, keeps the page's listeners, and lets a test deliver core lines and
// shell events exactly as the real shell would (one JSON text per line). A
// command the core does not serve gets the core's own refusal, whatever the
// test scripted.
import { coreServes, unsupportedCommand } from "../lib/protocol";
import type { ShellBridge, ShellEvent } from "../lib/shell";

export interface SentCommand {
  protocol: number;
  id: string;
  type: string;
  command: string;
  payload: Record<string, unknown>;
}

type Answer = unknown | Error | Promise<unknown>;
export type CoreScript = (command: string, payload: Record<string, unknown>) => Answer;

export class FakeShell implements ShellBridge {
  readonly invocations: Array<{ command: string; args?: Record<string, unknown> }> = [];
  readonly lines: string[] = [];
  readonly listened: string[] = [];
  sendFailure: string | null = null;
  // The shell's answer to `start_core` when it cannot start the core.
  startFailure: string | null = null;
  private readonly listeners = new Map<string, Set<(event: ShellEvent) => void>>();
  private nextEventId = 1;

  // When set, every command line is answered by this script (asynchronously,
  // as the core would); otherwise tests answer by hand with `respond`.
  constructor(private readonly script?: CoreScript) {}

  get sent(): SentCommand[] {
    return this.lines.map((line) => JSON.parse(line) as SentCommand);
  }

  sentNamed(command: string): SentCommand[] {
    return this.sent.filter((line) => line.command === command);
  }

  invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    this.invocations.push({ command, args });
    if (command === "start_core" && this.startFailure !== null) return Promise.reject(this.startFailure);
    if (command !== "send_core") return Promise.resolve(null);
    if (this.sendFailure !== null) return Promise.reject(this.sendFailure);
    const line = String(args?.line);
    this.lines.push(line);
    const request = JSON.parse(line) as SentCommand;
    if (!coreServes(request.command)) {
      void Promise.resolve().then(() => this.refuse(request.id, request.command));
    } else if (this.script) {
      void Promise.resolve()
        .then(() => this.script!(request.command, request.payload))
        .then(
          (answer) => (answer instanceof Error ? this.fail(request.id, answer.message) : this.respond(request.id, answer)),
          (error: unknown) => this.fail(request.id, error instanceof Error ? error.message : String(error)),
        );
    }
    return Promise.resolve(null);
  }

  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void> {
    this.listened.push(event);
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => {
      set.delete(handler);
    });
  }

  deliver(event: string, payload: unknown): void {
    const record: ShellEvent = { event, id: this.nextEventId++, payload };
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(record);
  }

  coreLine(line: string): void {
    this.deliver("korvane://core-message", line);
  }

  respond(id: string, data: unknown): void {
    this.coreLine(JSON.stringify({ protocol: 1, id, type: "response", ok: true, data }));
  }

  // The core's answer to a name its command table does not hold.
  refuse(id: string, command: string): void {
    this.coreLine(JSON.stringify({ protocol: 1, id, type: "response", ok: false, error: unsupportedCommand(command) }));
  }

  fail(id: string, message?: string): void {
    const error = message === undefined ? {} : { code: "core_error", message, retryable: false, detail: {} };
    this.coreLine(JSON.stringify({ protocol: 1, id, type: "response", ok: false, error }));
  }

  event(event: string, data: Record<string, unknown>): void {
    this.coreLine(JSON.stringify({ protocol: 1, type: "event", event, data }));
  }

  exit(reason: string): void {
    this.deliver("korvane://core-exit", reason);
  }
}
