// Slowly drifting particles and glow circles behind the screens, animated by
// CSS alone and made once per theme. Nothing is drawn while the page is
// hidden, nor for the Windows theme.

import { useEffect, useMemo, useState, type CSSProperties } from "react";
import { makeParticles, PARTICLES } from "./themes";
import { useThemeStore } from "./themeStore";

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return visible;
}

const BLOB_PLACES: CSSProperties[] = [
  { top: -300, left: -300, width: 760, height: 760 },
  { top: "20%", right: -300, width: 700, height: 700 },
  { bottom: -340, left: "-20%", width: 640, height: 640 },
];
const LIGHT_THIRD: CSSProperties = { bottom: -280, left: "22%", width: 640, height: 640 };
const BLOB_LOOPS = [26, 30, 24];

export function ParticleLayer() {
  const theme = useThemeStore((s) => s.theme);
  const visible = usePageVisible();
  const config = PARTICLES[theme];
  const particles = useMemo(() => makeParticles(config), [config]);
  if (!visible || theme === "windows") return null;
  return (
    <div className="pointer-events-none fixed inset-0 overflow-hidden" aria-hidden>
      {config.blobs && (
        <div className="hl-blobs absolute inset-0">
          {config.blobs.map((rgb, i) => (
            <div
              key={i}
              className="hl-blob absolute rounded-full"
              style={{
                ...(i === 2 && theme === "light" ? LIGHT_THIRD : BLOB_PLACES[i]),
                background: `radial-gradient(closest-side, rgba(${rgb}, ${config.blobAlpha}), rgba(${rgb}, ${0.4 * config.blobAlpha}) 55%, transparent)`,
                animation: `hl-blob-${i} ${BLOB_LOOPS[i]}s ease-in-out infinite`,
              }}
            />
          ))}
        </div>
      )}
      <div className="hl-dither absolute inset-0" />
      <div className="hl-atoms absolute inset-0">
        {particles.map((p, i) => (
          <span
            key={i}
            className="hl-p absolute rounded-full"
            style={
              {
                left: `${p.left}%`,
                top: `${p.top}%`,
                width: p.size,
                height: p.size,
                background: p.fill,
                animation: `hl-travel ${p.duration}s linear ${p.delay}s infinite normal, hl-sway ${p.sway}s ease-in-out ${p.swayDelay}s infinite alternate`,
                "--dx": `${p.dx}px`,
                "--dy": `${p.dy}vh`,
                "--peak": p.peak,
              } as CSSProperties
            }
          />
        ))}
      </div>
    </div>
  );
}
