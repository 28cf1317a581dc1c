import { useApp } from "../../context";

// The way out of a pending automatic measurement, wherever it is shown: at
// once, or not for this model set.
export function CountdownButtons() {
  const app = useApp();
  return (
    <>
      <button type="button" className="button button-small button-primary" onClick={() => app.measurements.measureNow()}>
        Measure now
      </button>
      <button type="button" className="button button-small" onClick={() => app.measurements.skip()}>
        Not now
      </button>
    </>
  );
}
