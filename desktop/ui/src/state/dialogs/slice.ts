// The dialogs' part of the page state: which overlays are open, the agents'
// questions and their answers on the way, the close flow's step and whether
// the first-launch guide was seen.
import type { ApprovalRequest } from "../../lib/protocol";

export interface Overlays {
  palette: boolean;
  projectsDialog: boolean;
  newProjectDialog: boolean;
  // The project whose set-up wizard is open, or none.
  wizard: string | null;
  firstLaunchGuide: boolean;
  closeDialog: boolean;
}

export interface DialogsSlice {
  approvals: ApprovalRequest[];
  // Runs seen to end since they last started: their questions are not shown.
  endedRuns: readonly string[];
  // The request whose answer is on its way to the core, or none.
  approvalResolving: string | null;
  // The answer the core did not take, shown on the request until it is
  // answered again.
  approvalFailure: { requestId: string; message: string } | null;
  overlays: Overlays;
  // The close flow's current step once the user chose how to close, or none.
  closeStep: string | null;
  firstLaunchSeen: boolean;
}

export function initialDialogs(facts: { firstLaunchSeen: boolean }): DialogsSlice {
  return {
    approvals: [],
    endedRuns: [],
    approvalResolving: null,
    approvalFailure: null,
    overlays: {
      palette: false,
      projectsDialog: false,
      newProjectDialog: false,
      wizard: null,
      firstLaunchGuide: !facts.firstLaunchSeen,
      closeDialog: false,
    },
    closeStep: null,
    firstLaunchSeen: facts.firstLaunchSeen,
  };
}
