// The page's only road to the core: one JSON command line per request through
// the shell's `send_core`, responses matched to their callers by id, a time
// limit per request with a "command.cancel" to the core when it passes, and
// one event stream for the core's events and the shell's own.
import { toError } from "./errors";
import { coreServes, unsupportedCommand, type ServedCommand } from "./protocol";
import type { ShellBridge, Unlisten } from "./shell";

export const PROTOCOL_VERSION = 1;

export type EventData = Record<string, unknown>;

export interface CoreEvent<D = EventData> {
  protocol: number;
  type: "event";
  event: string;
  data: D;
}

export type EventHandler = (event: CoreEvent) => void;

// Demo mode answers every command inside the page; the simulation installer
// takes the stop function of a run it plays, and the signal cancels a
// request as "command.cancel" would.
export type DemoCore = ((
  command: string,
  payload: Record<string, unknown>,
  emit: (event: CoreEvent) => void,
  installSimulation: (stop: () => void) => void,
  signal?: AbortSignal,
) => Promise<unknown>) & {
  // The commands it answers without carrying them out, each with the word
  // a control of that command shows.
  notCarriedOut?: Readonly<Record<string, string>>;
  // The commands it carries out its own way, each with the word shown
  // beside a control of that command.
  remarks?: Readonly<Record<string, string>>;
  // The answer it gives at once to a command the page then does not send,
  // or undefined for a command that is to be sent.
  localAnswer?: (command: string, payload: Record<string, unknown>) => unknown;
};

// Time limits in milliseconds that callers pass with their commands; every
// command not named here uses `LIMITS.default`.
export const LIMITS = {
  default: 30_000,
  cancel: 5_000,
  inferenceHealth: 4_000,
  fleetStatus: 60_000,
  fleetStatusAfterChange: 8_000,
  doctor: 60_000,
  serverStatus: 15_000,
  serverStartStop: 60_000,
  serverStopOnClose: 12_000,
  serverRestart: 120_000,
  modelsStopOnClose: 8_000,
  projectCreate: 60_000,
  projectInitializeGit: 60_000,
  runCreate: 120_000,
  runStart: 86_400_000,
  runResume: 86_400_000,
  calibration: 86_400_000,
  smoke: 1_800_000,
  fleetLoad: 720_000,
  modelUnloadDuringLoadPlan: 300_000,
  modelUnloadSwitch: 30_000,
  modelDownload: 21_600_000,
  downloadCancelOne: 15_000,
  downloadCancelAll: 30_000,
  modelDelete: 180_000,
  repairSafe: 900_000,
} as const;

export const SHELL_EVENTS = {
  coreMessage: "korvane://core-message",
  coreExit: "korvane://core-exit",
  closeRequested: "korvane://close-requested",
} as const;

// The events the client raises itself beside the core's: the window's close
// request and what becomes of the core's line. The core never sends these
// names (the page's event contract test holds it to that).
export const CLIENT_EVENTS = {
  closeRequested: "app.close_requested",
  malformed: "bridge.malformed",
  disconnected: "bridge.disconnected",
  reconnected: "bridge.reconnected",
} as const;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout> | undefined;
  cleanup: () => void;
}

export interface CoreClientOptions {
  shell: ShellBridge;
  demo: boolean;
  demoCore?: DemoCore;
  newRequestId?: () => string;
}

export function newRequestId(): string {
  return `desktop-${Date.now()}-${crypto.randomUUID()}`;
}

export function eventRecord(event: string, data: EventData = {}): CoreEvent {
  return { protocol: PROTOCOL_VERSION, type: "event", event, data };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const noDemoCore: DemoCore = (command) => Promise.reject(new Error(unsupportedCommand(command).message));

export class CoreClient {
  readonly demo: boolean;
  private readonly shell: ShellBridge;
  private readonly demoCore: DemoCore;
  private readonly makeId: () => string;
  private readonly pending = new Map<string, Pending>();
  private readonly handlers = new Set<EventHandler>();
  private unlisten: Unlisten[] = [];
  private listening: Promise<void> | null = null;
  private started = false;
  private starting: Promise<void> = Promise.resolve();
  private demoSimulation: (() => void) | null = null;

  constructor(options: CoreClientOptions) {
    this.shell = options.shell;
    this.demo = options.demo;
    this.demoCore = options.demoCore ?? noDemoCore;
    this.makeId = options.newRequestId ?? newRequestId;
  }

  get pendingCount(): number {
    return this.pending.size;
  }

  // Why a control of this command does not act here, or none: the core
  // carries out every command it answers; the demo answers some without
  // carrying them out, and says so.
  declined(command: ServedCommand): string | null {
    return this.demo ? (this.demoCore.notCarriedOut?.[command] ?? null) : null;
  }

  // What a control of this command says of how it acts here, or none: the
  // core carries out every command as asked; the demo says where it does not.
  remark(command: ServedCommand): string | null {
    return this.demo ? (this.demoCore.remarks?.[command] ?? null) : null;
  }

  // The answer the client holds for a command without sending it, or
  // undefined when the command is to be sent (always, with a core). The demo
  // holds what the page shows of what it never did: a measured chart, a
  // worker's logs.
  localAnswer<T = unknown>(command: ServedCommand, payload: Record<string, unknown> = {}): T | undefined {
    return this.demo ? (this.demoCore.localAnswer?.(command, payload) as T | undefined) : undefined;
  }

  // Attaches the shell-event listeners (once for the client's life) and asks
  // the shell to start the core, which it ignores while it holds one.
  start(): Promise<void> {
    if (this.started) return this.starting;
    this.started = true;
    if (this.demo) {
      this.starting = this.attachCloseRequest();
      return this.starting;
    }
    const attempt = this.attach().then(
      () =>
        this.shell.invoke("start_core", { demo: false }).then(
          () => undefined,
          (error: unknown) => {
            // The shell was asked: what it answers, a core or none, the
            // commands after this one learn from `send_core` itself. Kept,
            // this refusal would answer them all long after it is true.
            if (this.starting === attempt) this.starting = Promise.resolve();
            throw toError(error);
          },
        ),
      (error: unknown) => {
        // Nothing is listening, so nothing may be sent: the next command
        // attaches and asks again.
        if (this.starting === attempt) this.started = false;
        throw toError(error);
      },
    );
    this.starting = attempt;
    return attempt;
  }

  // The "Reconnect" action: a fresh core from the shell.
  async restart(): Promise<void> {
    if (this.demo) return;
    try {
      await this.attach();
      await this.shell.invoke("restart_core", { demo: false });
    } catch (error) {
      throw toError(error);
    }
    this.started = true;
    this.starting = Promise.resolve();
    this.emit(eventRecord(CLIENT_EVENTS.reconnected));
  }

  onEvent(handler: EventHandler): () => void {
    this.handlers.add(handler);
    return () => {
      this.handlers.delete(handler);
    };
  }

  dispose(): void {
    this.stopSimulation();
    for (const detach of this.unlisten) detach();
    this.unlisten = [];
    this.listening = null;
    this.rejectPending("Desktop bridge disconnected");
    this.started = false;
  }

  rejectPending(text: string): void {
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const entry of entries) {
      clearTimeout(entry.timer);
      entry.cleanup();
      entry.reject(new Error(text));
    }
  }

  async command<T = unknown>(
    command: ServedCommand,
    payload: Record<string, unknown> = {},
    timeoutMs: number = LIMITS.default,
    signal?: AbortSignal,
  ): Promise<T> {
    if (signal?.aborted) throw new Error(`${command} cancelled`);
    // The demo answers every name itself, those it does not know with its own text.
    if (this.demo) {
      const emit = (event: CoreEvent) => this.emit(event);
      return (await this.demoCore(command, payload, emit, (stop) => this.installSimulation(stop), signal)) as T;
    }
    // Types stop most such calls; this stops the rest before they leave, with
    // the text the core itself would answer.
    if (!coreServes(command)) throw new Error(unsupportedCommand(command).message);
    await this.start();
    // The user may have cancelled while the shell was starting the core.
    if (signal?.aborted) throw new Error(`${command} cancelled`);
    const id = this.makeId();
    const line = JSON.stringify({ protocol: PROTOCOL_VERSION, id, type: "command", command, payload });
    return new Promise<T>((resolve, reject) => {
      const entry: Pending = { resolve: resolve as (value: unknown) => void, reject, timer: undefined, cleanup: () => {} };
      // The timer, the cancel signal, the response, a core exit and a failed
      // send race for the entry: whoever finds it still pending settles it.
      const claim = (): boolean => {
        if (this.pending.get(id) !== entry) return false;
        clearTimeout(entry.timer);
        entry.cleanup();
        this.pending.delete(id);
        return true;
      };
      entry.timer = setTimeout(() => {
        if (!claim()) return;
        reject(new Error(`${command} timed out after ${Math.round(timeoutMs / 1000)} seconds`));
        this.cancelInCore(command, id);
      }, timeoutMs);
      if (signal) {
        const onAbort = () => {
          if (!claim()) return;
          reject(new Error(`${command} cancelled`));
          this.cancelInCore(command, id);
        };
        signal.addEventListener("abort", onAbort, { once: true });
        entry.cleanup = () => signal.removeEventListener("abort", onAbort);
      }
      this.pending.set(id, entry);
      this.shell.invoke("send_core", { line }).catch((error: unknown) => {
        if (claim()) reject(toError(error));
      });
    });
  }

  private cancelInCore(command: ServedCommand, requestId: string): void {
    if (command === "command.cancel") return;
    this.command("command.cancel", { request_id: requestId }, LIMITS.cancel).catch(() => {});
  }

  private attach(): Promise<void> {
    if (!this.listening) {
      this.listening = (async () => {
        try {
          this.unlisten.push(await this.shell.listen(SHELL_EVENTS.coreMessage, (event) => this.onCoreMessage(event.payload)));
          this.unlisten.push(await this.shell.listen(SHELL_EVENTS.coreExit, (event) => this.onCoreExit(event.payload)));
          this.unlisten.push(
            await this.shell.listen(SHELL_EVENTS.closeRequested, () => this.emit(eventRecord(CLIENT_EVENTS.closeRequested))),
          );
        } catch (error) {
          // Leave nothing half attached, so a later start attaches afresh.
          for (const detach of this.unlisten) detach();
          this.unlisten = [];
          this.listening = null;
          throw error;
        }
      })();
    }
    return this.listening;
  }

  // The demo needs no core, but inside the shell a window close still waits
  // for the page: it listens to the close request alone. Outside the shell
  // there is nothing to listen to.
  private async attachCloseRequest(): Promise<void> {
    try {
      this.unlisten.push(await this.shell.listen(SHELL_EVENTS.closeRequested, () => this.emit(eventRecord(CLIENT_EVENTS.closeRequested))));
    } catch {
      // No shell.
    }
  }

  private onCoreMessage(payload: unknown): void {
    const line = typeof payload === "string" ? payload : String(payload);
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      message = undefined;
    }
    if (!isObject(message)) {
      this.emit(eventRecord(CLIENT_EVENTS.malformed, { payload: line }));
      return;
    }
    if (message.type === "event") {
      this.emit({
        protocol: typeof message.protocol === "number" ? message.protocol : PROTOCOL_VERSION,
        type: "event",
        event: String(message.event ?? ""),
        data: isObject(message.data) ? message.data : {},
      });
      return;
    }
    const id = message.id;
    if (typeof id !== "string") return;
    const entry = this.pending.get(id);
    if (!entry) return;
    clearTimeout(entry.timer);
    entry.cleanup();
    this.pending.delete(id);
    if (message.ok === true) {
      entry.resolve(message.data);
      return;
    }
    const error = isObject(message.error) ? message.error : {};
    const text = typeof error.message === "string" && error.message !== "" ? error.message : "Korvane core command failed";
    entry.reject(new Error(text));
  }

  private onCoreExit(payload: unknown): void {
    const reason = typeof payload === "string" ? payload : String(payload ?? "");
    this.started = false;
    this.rejectPending(`Korvane core stopped: ${reason}`);
    this.emit(eventRecord(CLIENT_EVENTS.disconnected, { reason }));
  }

  private emit(event: CoreEvent): void {
    for (const handler of [...this.handlers]) {
      try {
        handler(event);
      } catch (error) {
        console.error(`Handler of ${event.event} failed`, error);
      }
    }
  }

  private installSimulation(stop: () => void): void {
    this.stopSimulation();
    this.demoSimulation = stop;
  }

  private stopSimulation(): void {
    const stop = this.demoSimulation;
    this.demoSimulation = null;
    stop?.();
  }
}
