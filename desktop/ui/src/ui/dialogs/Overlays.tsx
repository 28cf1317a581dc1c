import { useAppState } from "../context";
import { ApprovalDialog } from "./ApprovalDialog";
import { CloseDialog } from "./CloseDialog";
import { CommandPalette } from "./CommandPalette";
import { FirstLaunchGuide } from "./FirstLaunchGuide";
import { NewProjectDialog } from "./NewProjectDialog";
import { ProjectSetupWizard } from "./ProjectSetupWizard";
import { ProjectsDialog } from "./ProjectsDialog";

// The dialogs above the frame. Later ones lie on top: a question of the
// command-safety policy above the page's own dialogs, and the close dialog
// above everything.
export function Overlays() {
  const overlays = useAppState((state) => state.dialogs.overlays);
  const approvals = useAppState((state) => state.dialogs.approvals.length > 0);
  return (
    <>
      {overlays.firstLaunchGuide && <FirstLaunchGuide />}
      {overlays.wizard && <ProjectSetupWizard key={overlays.wizard} path={overlays.wizard} />}
      {overlays.projectsDialog && <ProjectsDialog />}
      {overlays.newProjectDialog && <NewProjectDialog />}
      {overlays.palette && <CommandPalette />}
      {approvals && <ApprovalDialog />}
      {overlays.closeDialog && <CloseDialog />}
    </>
  );
}
