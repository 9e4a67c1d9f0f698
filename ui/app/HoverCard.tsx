// A card that opens under a header indicator while the pointer is on it.

import { useRef, useState, type ReactNode } from "react";

const WIDTH = 352;

export function WithHoverCard({ children, card, testId, className = "" }: { children: ReactNode; card: ReactNode; testId?: string; className?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ left: number; top: number; arrow: number } | null>(null);
  const open = () => {
    const r = ref.current?.getBoundingClientRect();
    if (!r) return;
    const centre = r.left + r.width / 2;
    const left = Math.min(Math.max(centre - WIDTH / 2, 8), window.innerWidth - 360);
    setAt({ left, top: r.bottom + 8, arrow: centre - left });
  };
  return (
    <div ref={ref} onPointerEnter={open} onPointerLeave={() => setAt(null)} className={`relative ${className}`} data-testid={testId}>
      {children}
      {at && (
        <div
          className="hl-fade-in pointer-events-none fixed z-[60] rounded-xl border border-white/15 p-4 text-left text-[13px] leading-relaxed text-gray-300 backdrop-blur-[24px]"
          style={{ left: at.left, top: at.top, width: WIDTH, background: "var(--hl-panel)", animationDuration: "0.13s" }}
          role="tooltip"
        >
          <span
            className="absolute -top-[6px] h-3 w-3 rotate-45 border-l border-t border-white/15"
            style={{ left: at.arrow - 6, background: "var(--hl-panel)" }}
          />
          {card}
        </div>
      )}
    </div>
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
