import { useAppState } from "../context";
import { ApprovalDialog } from "./ApprovalDialog";
import { CloseDialog } from "./CloseDialog";

// The dialogs above the frame; the close dialog comes last, on top of any
// question still waiting.
export function Overlays() {
  const approvals = useAppState((state) => state.approvals.length > 0);
  const closing = useAppState((state) => state.overlays.closeDialog);
  return (
    <>
      {approvals && <ApprovalDialog />}
      {closing && <CloseDialog />}
    </>
  );
}
