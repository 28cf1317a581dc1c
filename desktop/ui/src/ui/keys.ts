// Keys a view answers while it is open.
import { useEffect } from "react";

// Escape closes what is open: a menu, a dialog of the view's own.
export function useEscape(close: () => void): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [close]);
}
