// Whether the window is short (the smallest is 800 × 600): the sidebar goes
// compact and the sign-in card puts its "Sign up" line under its heading.
// The same height as the stylesheet's short-window rules.

import { useEffect, useState } from "react";

export const SHORT_WINDOW_QUERY = "(max-height: 760px)";

export function useShortWindow(): boolean {
  const [short, setShort] = useState(() => window.matchMedia?.(SHORT_WINDOW_QUERY).matches ?? false);
  useEffect(() => {
    const mq = window.matchMedia?.(SHORT_WINDOW_QUERY);
    if (!mq) return;
    const on = () => setShort(mq.matches);
    on();
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, []);
  return short;
}
