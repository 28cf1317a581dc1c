// Self-update: the check of the signed release feed, and the download and
// installation of a newer release through the shell's updater, which accepts
// a package only when it carries a valid signature of the configured key.
// Every outcome, failures included, is shown in the Updates panel alone.
import { errorText } from "../../lib/errors";
import type { PageHost } from "../shared/host";
import type { UpdateState } from "./slice";

export const UPDATE_CHECK_LIMIT_MS = 30_000;
export const AUTOMATIC_CHECK_DELAY_MS = 5_000;

export const NO_UPDATE_FEED_MESSAGE = "This build has no update feed, so it cannot check for or install updates.";

const busy = (update: UpdateState) => update.status === "checking" || update.status === "installing";

// Whether the shell has an updater, asked once and kept, so that the
// Updates panel offers only what this build can do.
async function hasUpdater(host: PageHost): Promise<boolean> {
  if (host.state.settings.updaterConfigured === null) host.set({ settings: { updaterConfigured: await host.native.updaterConfigured() } });
  return host.state.settings.updaterConfigured === true;
}

// Asks the shell whether it has an updater, unless that is known (or the
// page checks for no updates): the Updates panel asks when it is first
// shown. A failed question is asked again by the next check, which shows
// its text.
export async function learnUpdater(host: PageHost): Promise<void> {
  if (host.native.checksUpdates()) await hasUpdater(host).catch(() => {});
}

// A check by the user (`automatic` false) always asks before it installs; an
// automatic check with automatic updates on installs at once.
export async function checkForUpdates(host: PageHost, automatic: boolean): Promise<void> {
  const show = (status: UpdateState["status"], message: string) => host.set({ settings: { update: { status, message } } });
  if (!host.native.checksUpdates()) {
    show("current", "Update checks are available in the installed desktop app.");
    return;
  }
  // One check at a time: the button is disabled meanwhile, and an automatic
  // check that comes due then has nothing to add.
  if (busy(host.state.settings.update)) return;
  show("checking", "Checking the signed release feed…");
  try {
    if (!(await hasUpdater(host))) {
      show("current", NO_UPDATE_FEED_MESSAGE);
      return;
    }
    const updater = await host.native.loadUpdater();
    const update = await updater.check(UPDATE_CHECK_LIMIT_MS);
    if (!update) {
      show("current", "Korvane is up to date.");
      return;
    }
    const version = update.version;
    show("available", `Version ${version} is available.`);
    const install =
      (automatic && host.state.settings.automaticUpdates) ||
      (await host.native.confirm(
        `Korvane ${version} is available. Download the signed package and install it now?`,
        "Korvane update",
        "info",
      ));
    if (!install) {
      await updater.close(update);
      return;
    }
    show("installing", `Downloading and verifying Korvane ${version}…`);
    await updater.downloadAndInstall(update);
    show("installed", `Korvane ${version} is installed. Restart the app to use it.`);
  } catch (error) {
    show("error", `Update check failed: ${errorText(error)}`);
  }
}

// The automatic check: `delayMs` from now, where the page checks for
// updates, when automatic updates are still on by then. Returns what
// cancels it.
export function scheduleAutomaticCheck(host: PageHost, delayMs = AUTOMATIC_CHECK_DELAY_MS): () => void {
  if (!host.native.checksUpdates()) return () => {};
  const timer = setTimeout(() => {
    if (host.state.settings.automaticUpdates) void checkForUpdates(host, true);
  }, delayMs);
  return () => clearTimeout(timer);
}
