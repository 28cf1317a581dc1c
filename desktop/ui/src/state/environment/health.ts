// The health poll: while a project is open, the inference server is asked
// every few seconds whether it answers and what it has loaded, and the checks
// follow the answer without a full doctor run.
import { LIMITS } from "../../lib/coreClient";
import { backendName, type Check, type FleetStatus, type HealthAnswer, type ServerStatus } from "../../lib/protocol";
import { rewriteChecks } from "./checks";
import { bannerAfterServerReturn, runFacts } from "../work/runFacts";
import { currentWorkItem } from "../work/workState";
import type { PageHost } from "../shared/host";
import { logSetup } from "../setup/setupLog";

export const HEALTH_INTERVAL_MS = 5_000;

export function healthSignature(answer: HealthAnswer): string {
  const loaded = [...(answer.loaded_models ?? [])].sort().join(",");
  return [String(answer.reachable), answer.selected_model ?? "", loaded].join(":");
}

// What stays of the fleet while its server does not answer.
export function unreachableFleet(fleet: FleetStatus): FleetStatus {
  return { ...fleet, planner_model: null, loaded_instances: [], fast_pool: [], strong_pool: [] };
}

// A server status a start or stop left behind follows the live answer, so the
// server panel never reads "Running" for a server that stopped since.
export function followedStatus(status: ServerStatus | null, answer: HealthAnswer): ServerStatus | null {
  if (!status || status.backend !== answer.backend || status.reachable === answer.reachable) return status;
  return { ...status, reachable: answer.reachable, error: answer.reachable ? null : answer.error };
}

export class HealthPoll {
  private projectPath: string | null = null;
  private signature: string | null = null;
  private reachable: boolean | null = null;
  private inFlight = false;
  private timer: ReturnType<typeof setInterval> | undefined;
  private detach: Array<() => void> = [];

  // `subscribe` tells the poll of every change of the page state.
  constructor(
    private readonly app: PageHost,
    private readonly subscribe: (listener: () => void) => () => void,
  ) {}

  // Follows the active project from now on; returns the stop function.
  start(): () => void {
    this.detach.push(this.subscribe(() => this.follow()));
    if (typeof window !== "undefined") {
      const poke = () => void this.poll();
      const onVisible = () => {
        if (document.visibilityState === "visible") poke();
      };
      window.addEventListener("focus", poke);
      document.addEventListener("visibilitychange", onVisible);
      this.detach.push(() => window.removeEventListener("focus", poke));
      this.detach.push(() => document.removeEventListener("visibilitychange", onVisible));
    }
    this.follow();
    return () => this.stop();
  }

  stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
    for (const detach of this.detach) detach();
    this.detach = [];
  }

  private follow(): void {
    const path = this.app.state.activeProject?.path ?? null;
    if (path === this.projectPath) return;
    this.projectPath = path;
    this.signature = null;
    this.reachable = null;
    clearInterval(this.timer);
    this.timer = undefined;
    if (!path) return;
    this.timer = setInterval(() => void this.poll(), HEALTH_INTERVAL_MS);
    void this.poll();
  }

  // The banner a failed connection left says what to do now that the server answers.
  private clearConnectionBanner(backend: string): void {
    const { app } = this;
    const item = currentWorkItem(app.state);
    const run = item?.activeRun ?? null;
    const facts = run ? runFacts(run, app.state.work.runsHere.includes(run.run_id)) : null;
    const banner = bannerAfterServerReturn(app.state.banner, backend, { facts, hasPlan: Boolean(item?.plan) });
    if (banner !== app.state.banner) app.set({ banner });
  }

  async poll(): Promise<void> {
    const { app } = this;
    const project = app.state.activeProject;
    if (!project || this.inFlight || app.state.setup.actionState === "testing") return;
    this.inFlight = true;
    const root = project.path;
    // A refresh begun while the answer was on its way read the environment
    // later (a backend switch among them): its checks stand.
    const generation = app.state.environment.refreshGeneration;
    try {
      let answer: HealthAnswer;
      try {
        answer = await app.client.command<HealthAnswer>("inference.health", { root }, LIMITS.inferenceHealth);
      } catch {
        return;
      }
      if (app.state.activeProject?.path !== root || !answer || typeof answer !== "object") return;
      if (app.state.environment.refreshGeneration !== generation) return;
      const signature = healthSignature(answer);
      const previous = this.signature;
      const wasReachable = this.reachable;
      this.signature = signature;
      this.reachable = answer.reachable;
      app.set((state) => ({ environment: { checks: rewriteChecks(state.environment.checks, answer), serverStatus: followedStatus(state.environment.serverStatus, answer) } }));

      if (answer.reachable) {
        if (wasReachable === false) this.clearConnectionBanner(backendName(answer.backend));
        if (signature === previous) return;
        const fleet = await app.client
          .command<FleetStatus>("fleet.status", { root }, LIMITS.fleetStatusAfterChange)
          .catch(() => undefined);
        const current = () => app.state.activeProject?.path === root && app.state.environment.refreshGeneration === generation;
        if (fleet && current()) app.set({ environment: { fleet } });
        if (previous !== null) {
          const checks = await app.client.command<Check[]>("doctor", { root }, LIMITS.doctor).catch(() => undefined);
          if (Array.isArray(checks) && current()) app.set({ environment: { checks } });
        }
        return;
      }
      app.set((state) => (state.environment.fleet ? { environment: { fleet: unreachableFleet(state.environment.fleet) } } : {}));
      if (wasReachable === true) {
        const name = backendName(answer.backend);
        app.set(logSetup(`${name} connection was lost. Start ${name}, then run Repair or Re-check.`, "error"));
      }
    } finally {
      this.inFlight = false;
    }
  }
}
