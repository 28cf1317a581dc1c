import { createContext, useContext, useLayoutEffect, useRef, useState, type RefObject } from "react";

// The scrolling thread as the parts drawn inside it see it: `follow` keeps the
// reader at the end when the reader was there, so a part that grows after it
// is drawn does not leave the reader short of the end.
export interface ThreadView {
  follow: (thread: HTMLElement) => void;
}

export const ThreadViewContext = createContext<ThreadView | null>(null);

export const THREAD_CLASS = "thread";

// How far outside the visible part of the thread a part is drawn ahead of the
// reader, in heights of the visible part: scrolling by less never shows an
// undrawn part.
const DRAW_AHEAD = 1;

function inView(element: HTMLElement, thread: HTMLElement): boolean {
  const box = element.getBoundingClientRect();
  const view = thread.getBoundingClientRect();
  return box.bottom >= view.top && box.top <= view.bottom;
}

// Whether the part of the thread held by `ref` is to be drawn: at once where
// it is on screen, otherwise once it comes close (the parts just outside the
// view are then drawn as soon as the first frame is painted, long before a
// reader can scroll to them), and from then on. A large board then costs what
// the reader sees; where the page cannot observe its layout (rendered to
// markup, tests without a browser) everything is drawn.
export function useDrawnNearView(ref: RefObject<HTMLElement | null>): boolean {
  const view = useContext(ThreadViewContext);
  const [drawn, setDrawn] = useState(() => view === null || typeof IntersectionObserver === "undefined");
  // Drawn by the first judgement, before the page is painted: the reader is
  // kept at the end again once the part has its real height. One drawn later
  // by scrolling moves nobody.
  const drawnAtOnce = useRef(false);
  useLayoutEffect(() => {
    const element = ref.current;
    const thread = element?.closest<HTMLElement>(`.${THREAD_CLASS}`);
    if (!element || !thread || !view) {
      setDrawn(true);
      return undefined;
    }
    if (drawn) {
      if (drawnAtOnce.current) view.follow(thread);
      drawnAtOnce.current = false;
      return undefined;
    }
    // The thread's own follow runs after its parts: it is taken first here,
    // so that the part is judged where the reader will be.
    view.follow(thread);
    if (inView(element, thread)) {
      drawnAtOnce.current = true;
      setDrawn(true);
      return undefined;
    }
    const observer = new IntersectionObserver((entries) => entries.some((entry) => entry.isIntersecting) && setDrawn(true), {
      root: thread,
      rootMargin: `${DRAW_AHEAD * 100}% 0px`,
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [drawn, ref, view]);
  return drawn;
}
