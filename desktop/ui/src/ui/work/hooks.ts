import { useEffect, useState } from "react";
import type { WorkItem } from "../../state/work/slice";
import { useAppState } from "../context";

// The work item on screen, or none.
export function useCurrentWorkItem(): WorkItem | null {
  return useAppState((state) => (state.work.currentWorkId ? (state.work.workItems[state.work.currentWorkId] ?? null) : null));
}

// The current time, ticking once a second while `running`.
export function useNow(running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return undefined;
    // A clock that stood still catches up at once; a fresh one is left as it
    // is, so that mounting a board does not draw it twice.
    setNow((shown) => (Date.now() - shown < 1000 ? shown : Date.now()));
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return now;
}
