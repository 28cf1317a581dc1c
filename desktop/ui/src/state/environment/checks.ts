// The doctor's checks as the page keeps them: the live rewrite by the health
// poll and the backend line of the status bar.
import { backendName, shownBackend, type Check, type FleetStatus, type HealthAnswer } from "../../lib/protocol";

// The machine's checks, as the doctor gives them for the environment folder
// when no project is open: its "Project" stage would check the state folder
// as if it were a project, so it is left out until a project is open.
export const machineChecks = (checks: Check[]): Check[] => checks.filter((check) => check.stage !== "Project");

// The checks with the health poll's live answer folded in: the core says
// which of the doctor's checks its answer replaces, and with what.
export function rewriteChecks(checks: Check[], health: HealthAnswer): Check[] {
  const replaced = new Set(health.replaces);
  return [...checks.filter((check) => !replaced.has(check.id)), ...health.checks];
}

// The first check that tells whether the backend's server answers: its
// backend's display name, and whether it is the native API's (else the
// server's) check.
function serverCheck(checks: Check[]): { name: string; check: Check; nativeApi: boolean } | null {
  const check = checks.find((c) => c.id === "native_api" || c.id === "server");
  return check ? { name: backendName(check.backend), check, nativeApi: check.id === "native_api" } : null;
}

// The backend's server as the checks last saw it not answering, or null while
// it answers or nothing is known yet; the same check decides as in the status bar.
export function serverOutage(checks: Check[]): { backend: string; detail: string } | null {
  const found = serverCheck(checks);
  if (!found || found.nativeApi || found.check.level !== "FAIL") return null;
  return { backend: found.name, detail: found.check.detail || `${found.name} is not reachable.` };
}

// The status bar's "<Backend> · <text>".
export function backendStatusText(checks: Check[], fleet: FleetStatus | null, configuredBackend: string): string {
  const found = serverCheck(checks);
  if (found) {
    const { name, check, nativeApi } = found;
    let text = "Checking…";
    if (nativeApi && check.level === "PASS") {
      if (shownBackend(check.backend) === "lmstudio") {
        // Models, not instances: three instances of one model are one model.
        const instances = fleet?.loaded_instances ?? [];
        const count = new Set(instances.map((instance) => instance.model_key)).size;
        text = `${count} ${count === 1 ? "model" : "models"} loaded`;
        if (instances.length > count) text += ` · ${instances.length} instances`;
      } else {
        const models = checks.find((c) => c.id === "models");
        text = models?.detail || "Ready";
      }
    } else if (!nativeApi && check.level === "FAIL") {
      text = "Not running";
    }
    return `${name} · ${text}`;
  }
  return `${backendName(configuredBackend)} · Checking…`;
}
