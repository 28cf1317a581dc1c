import { useAppState } from "../context";
import { Logo } from "./Logo";

export function BootScreen() {
  const step = useAppState((state) => state.bootStep);
  return (
    <div className="boot">
      <Logo size={56} />
      <h1 className="boot-name">Korvane</h1>
      <div className="boot-bar" role="progressbar" aria-label="Starting Korvane">
        <span />
      </div>
      <p className="boot-step">{step}</p>
    </div>
  );
}
