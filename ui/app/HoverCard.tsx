// A card that opens under a header indicator while the pointer is on it, or
// while it has the focus (the indicator is a Tab stop); Escape closes it. It
// is placed against the window, so the header it is drawn in must hold no
// filter or transform.

import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

const WIDTH = 352;

export function WithHoverCard({ children, card, testId, className = "", label }: { children: ReactNode; card: ReactNode; testId?: string; className?: string; label?: string }) {
  const ref = useRef<HTMLButtonElement>(null);
  const id = useId();
  const [at, setAt] = useState<{ left: number; top: number; arrow: number; host: Element } | null>(null);
  const open = () => {
    const r = ref.current?.getBoundingClientRect();
    if (!r || !ref.current) return;
    const centre = r.left + r.width / 2;
    const width = Math.min(WIDTH, window.innerWidth - 16);
    const left = Math.max(Math.min(centre - width / 2, window.innerWidth - width - 8), 8);
    setAt({ left, top: r.bottom + 8, arrow: centre - left, host: ref.current.closest("header") ?? document.body });
  };
  // An open card follows its indicator as the window changes, measured once the
  // page is laid out for the new size (a resize event may come before that).
  const shown = at !== null;
  const place = useRef(open);
  place.current = open;
  useEffect(() => {
    if (!shown || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => place.current());
    watch.observe(document.documentElement);
    return () => watch.disconnect();
  }, [shown]);
  return (
    // A button only to be reached and told about: a press opens or closes the card too.
    <button
      type="button"
      ref={ref}
      aria-label={label}
      aria-describedby={at ? id : undefined}
      aria-expanded={at !== null}
      onClick={() => (at ? setAt(null) : open())}
      onPointerEnter={open}
      onPointerLeave={() => ref.current?.contains(document.activeElement) || setAt(null)}
      onFocus={open}
      onBlur={() => setAt(null)}
      onKeyDown={(e) => {
        if (e.key === "Escape" && at) {
          e.stopPropagation();
          setAt(null);
        }
      }}
      className={`relative block cursor-default rounded-full text-left focus-visible:outline-2 focus-visible:outline-indigo-400 ${className}`}
      data-testid={testId}
    >
      {children}
      {at &&
        createPortal(
        // Beside the button, not inside it (its text is no part of the button's name), and
        // inside the header's landmark, where a screen reader finds it with the indicator.
        <div
          id={id}
          className="hl-fade-in pointer-events-none fixed z-[60] rounded-xl border border-white/15 p-4 text-left text-[13px] leading-relaxed text-gray-300 backdrop-blur-[24px]"
          style={{ left: at.left, top: at.top, width: Math.min(WIDTH, window.innerWidth - 16), background: "var(--hl-panel)", animationDuration: "0.13s" }}
          role="tooltip"
        >
          <span
            className="absolute -top-[6px] h-3 w-3 rotate-45 border-l border-t border-white/15"
            style={{ left: at.arrow - 6, background: "var(--hl-panel)" }}
          />
          {card}
        </div>,
        at.host,
      )}
    </button>
  );
}

export function CardLine({ label, children }: { label: string; children: ReactNode }) {
  return (
    <p className="mt-1.5">
      <b className="text-white">{label}</b>
      {children}
    </p>
  );
}
