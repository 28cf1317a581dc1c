import { verifyChain } from "../../../state/setup/setupCenter";
import { useAppState } from "../../context";

const BADGE_TONES = { failed: "tone-error", running: "tone-info", passed: "tone-success", pending: "" } as const;

// The verification's layers in order, each with its state and newest detail.
export function VerifyChain() {
  const backend = useAppState((state) => state.environment.inference.backend);
  const steps = useAppState((state) => state.setup.verificationSteps);
  const verifying = useAppState((state) => state.setup.actionState === "testing");
  const checks = useAppState((state) => state.environment.checks);
  if (!verifying && steps.length === 0) return null;
  const layers = verifyChain(backend, steps, verifying, checks);
  return (
    <section className="panel verify-chain" aria-label="Verify setup">
      <h3>Verify setup</h3>
      <ol>
        {layers.map((layer) => (
          <li key={layer.layer} className={`verify-layer is-${layer.state}`}>
            <div className="verify-layer-head">
              <strong>{layer.layer}</strong>
              <span className={`badge ${BADGE_TONES[layer.state]}`}>{layer.state}</span>
            </div>
            <span className="verify-layer-detail">{layer.detail}</span>
            {layer.remedy && <span className="verify-layer-remedy">Fix: {layer.remedy}</span>}
          </li>
        ))}
      </ol>
    </section>
  );
}
