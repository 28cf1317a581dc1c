import { AlertTriangle, RotateCw, X } from "lucide-react";
import { useApp, useAppState } from "../context";

export function ErrorBanner() {
  const app = useApp();
  const banner = useAppState((state) => state.banner);
  const reconnectable = useAppState((state) => !state.connected);
  if (!banner) return null;
  return (
    <div className="banner" role="alert">
      <AlertTriangle size={16} className="banner-icon" />
      <p className="banner-text">{banner}</p>
      {reconnectable && (
        <button type="button" className="button button-small" onClick={() => void app.reconnect()}>
          <RotateCw size={13} />
          Reconnect
        </button>
      )}
      <button type="button" className="icon-button" aria-label="Dismiss notification" onClick={() => app.clearBanner()}>
        <X size={15} />
      </button>
    </div>
  );
}
