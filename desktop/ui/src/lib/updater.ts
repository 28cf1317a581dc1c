// The framework updater's page-side client. The page loads it on first use
// (its own script chunk), so a page that never checks for updates never
// loads it.
import { invoke } from "./shell";

// A newer release the shell found; `rid` names it in the shell until closed.
export interface FoundUpdate {
  version: string;
  rid: number;
  currentVersion?: string;
  date?: string;
  body?: string;
}

export interface UpdaterClient {
  // The newer release, or null when there is none.
  check(timeoutMs: number): Promise<FoundUpdate | null>;
  // Downloads the release's package, has its signature checked against the
  // configured key and installs it; the release is closed either way.
  downloadAndInstall(update: FoundUpdate): Promise<void>;
  // Forgets a release the user did not want.
  close(update: FoundUpdate): Promise<void>;
}

function isFound(value: unknown): value is FoundUpdate {
  const found = value as FoundUpdate | null;
  return typeof found === "object" && found !== null && typeof found.version === "string" && typeof found.rid === "number";
}

export const updater: UpdaterClient = {
  async check(timeoutMs) {
    const found = await invoke("plugin:updater|check", { timeout: timeoutMs });
    return isFound(found) ? found : null;
  },
  async downloadAndInstall(update) {
    try {
      await invoke("plugin:updater|download_and_install", { rid: update.rid });
    } finally {
      await updater.close(update);
    }
  },
  async close(update) {
    await invoke("plugin:resources|close", { rid: update.rid }).catch(() => {});
  },
};
