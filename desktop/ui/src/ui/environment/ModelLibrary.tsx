import { backendName } from "../../lib/protocol";
import { downloadDescriptor } from "../../state/library/library";
import { useAppState } from "../context";
import { AddModelPanel } from "./library/AddModelPanel";
import { DownloadedPanel } from "./library/DownloadedPanel";
import { TransfersPanel } from "./library/TransfersPanel";

// The Environment tab "Model library": add a model to the selected backend,
// follow its transfer, and remove models from disk.
export function ModelLibrary() {
  const backend = useAppState((state) => state.environment.inference.backend);
  const fleet = useAppState((state) => state.environment.fleet);
  const descriptor = downloadDescriptor(fleet, backend);
  return (
    <div className="library">
      <AddModelPanel descriptor={descriptor} />
      <TransfersPanel />
      <DownloadedPanel backend={backend} backendLabel={backendName(backend)} />
    </div>
  );
}
