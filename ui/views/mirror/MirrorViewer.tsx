// The phone's screen, live: a WebSocket to this PC's viewer route on the
// loopback address brings H.264 access units and metadata; the web view's
// video decoder decodes them and a canvas shows the newest frame, turned
// upright for landscape.

import { useEffect, useRef, useState } from "react";
import type { RefObject } from "react";
import { invoke } from "../../shell";
import * as G from "../glyphs";
import { useMirrorStream } from "./useMirrorStream";
import type { StreamMeta } from "./useMirrorStream";

export type { StreamMeta } from "./useMirrorStream";

interface Props {
  serverPort: number;
  onClose?: () => void;
  hideChrome?: boolean;
  fill?: boolean;
  onOrientation?: (o: string) => void;
  onSize?: (w: number, h: number) => void;
  rotateContent?: boolean;
  /** Degrees a wide frame is turned by (filling a turned phone's upright screen, it lands upright). */
  wideFrameTurn?: number;
}

const cap = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

interface ToolbarProps {
  open: boolean;
  full: boolean;
  box: RefObject<HTMLDivElement | null>;
  onStats(): void;
  onClose?: () => void;
}

/** The title bar over the picture: whether the stream is live, and the stats, fullscreen and stop buttons. */
function MirrorToolbar({ open, full, box, onStats, onClose }: ToolbarProps) {
  return (
    // As narrow as the picture (a phone held upright, large text): the buttons wrap to a second line rather than leave the card.
    <div className="mb-3 flex w-full flex-wrap items-center gap-x-2 gap-y-2 text-sm [&>button]:shrink-0 [&>button]:whitespace-nowrap">
      <G.Monitor size={16} className="text-indigo-300" />
      <span className="font-semibold text-white">Screen Mirror</span>
      {open ? (
        <span className="flex items-center gap-1 text-green-300"><span className="h-2 w-2 animate-pulse rounded-full bg-green-400" /> Live</span>
      ) : (
        <span className="text-yellow-300">Waiting…</span>
      )}
      <span className="flex-1" />
      <button type="button" title="Show stream statistics" onClick={onStats} className="inline-flex items-center gap-1 rounded-lg bg-white/5 px-2 py-1 text-gray-200 hover:bg-white/10"><G.Activity size={14} /> Stats</button>
      <button
        type="button"
        title={full ? "Exit fullscreen" : "Fullscreen"}
        onClick={() => void (full ? document.exitFullscreen() : box.current?.requestFullscreen())?.catch(() => undefined)}
        className="inline-flex items-center gap-1 rounded-lg bg-white/5 px-2 py-1 text-gray-200 hover:bg-white/10"
      >
        {full ? <><G.Shrink size={14} /> Exit</> : <><G.Expand size={14} /> Fullscreen</>}
      </button>
      <button
        type="button"
        title="Stop mirroring"
        onClick={async () => {
          try {
            await invoke("stop_mirror");
          } catch (e) {
            console.error("Failed to stop mirror:", e);
          }
          onClose?.();
        }}
        className="inline-flex items-center gap-1 rounded-lg bg-red-500/15 px-2 py-1 text-red-300 hover:bg-red-500/25"
      >
        <G.MonitorOff size={14} /> Stop
      </button>
    </div>
  );
}

function WaitingOverlay({ received, error }: { received: number; error: string | null }) {
  return (
    <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-black p-4 text-center text-sm text-gray-300">
      <div>
        Waiting for video…
        {error && <div className="mt-1 text-red-300">{error}</div>}
      </div>
      <div className="text-xs text-gray-400">{received > 0 ? `Receiving data (${received} frames) - decoder starting` : "Connected - no video data received yet"}</div>
      <div className="flex gap-1">{[0, 1, 2].map((i) => <span key={i} className="h-2 w-2 animate-bounce rounded-full bg-gray-400" style={{ animationDelay: `${i * 0.15}s` }} />)}</div>
    </div>
  );
}

function PausedOverlay() {
  return (
    <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-black/70 text-white">
      <G.Lock size={28} />
      <div className="font-semibold">Paused</div>
      <div className="text-sm text-gray-300">Unlock your iPhone to resume</div>
    </div>
  );
}

function StatsOverlay({ meta, liveFps, received, decoded, error }: { meta: StreamMeta; liveFps: number; received: number; decoded: number; error: string | null }) {
  return (
    <div className="absolute left-2 top-2 rounded-lg bg-black/70 p-2 font-mono text-[11px] leading-relaxed text-gray-200" data-testid="mirror-stats">
      {meta.preset && <div>{cap(meta.preset)} preset</div>}
      <div>
        {meta.width}×{meta.height} · target {meta.fps} fps{meta.bitrate ? ` · ${(meta.bitrate / 1_000_000).toFixed(0)} Mbps` : ""}
      </div>
      <div>live {liveFps} fps · {cap((meta.orientation ?? "portrait").replace(/_/g, " "))}</div>
      <div>received {received} · decoded {decoded}</div>
      {meta.device_model && <div>{meta.device_model}</div>}
      {error && <div className="text-red-300">{error}</div>}
    </div>
  );
}

/** The picture's box: as high as the view allows, in the stream's aspect, turned for landscape. */
function pictureStyle(meta: StreamMeta, full: boolean) {
  const landscape = meta.orientation === "landscape_left" || meta.orientation === "landscape_right";
  const w = meta.width || 1170;
  const h = meta.height || 2532;
  const aspect = landscape ? `${Math.max(w, h)} / ${Math.min(w, h)}` : `${w} / ${h}`;
  const ratio = landscape ? Math.max(w, h) / Math.min(w, h) : w / h;
  // The picture is as high as the view allows, and lower where the card is
  // too narrow for that height: the card's width (its container, less its
  // 12 px sides) caps it, so a wide stream never spills out of the card.
  const height = full ? "100vh" : `min(${landscape ? 46 : 64}vh, calc((100cqw - 24px) / ${ratio}))`;
  return {
    aspectRatio: aspect,
    height,
    maxWidth: full ? "100%" : "82vw",
    transition: "aspect-ratio 0.5s ease",
  };
}

/** Whether the viewer's own box is the document's fullscreen element. */
function useFullscreen(box: RefObject<HTMLDivElement | null>) {
  const [full, setFull] = useState(false);
  useEffect(() => {
    const on = () => setFull(document.fullscreenElement === box.current && box.current !== null);
    document.addEventListener("fullscreenchange", on);
    return () => document.removeEventListener("fullscreenchange", on);
  }, [box]);
  return full;
}

export function MirrorViewer({ serverPort, onClose, hideChrome = false, fill = false, onOrientation, onSize, rotateContent = true, wideFrameTurn = 0 }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const cb = useRef({ onOrientation, onSize, wideFrameTurn });
  cb.current = { onOrientation, onSize, wideFrameTurn };
  const { meta, open, received, decoded, liveFps, error } = useMirrorStream(canvas, cb, serverPort, fill, rotateContent);
  const full = useFullscreen(box);
  const [stats, setStats] = useState(false);
  const playing = decoded > 0;

  if (fill) {
    return (
      <div className="hl-keep-dark absolute inset-0 bg-black" data-testid="mirror-viewer">
        <canvas ref={canvas} className="h-full w-full" data-testid="mirror-canvas" />
        {!playing && <div className="absolute inset-0 flex items-center justify-center bg-black text-sm text-gray-300">{error || "Starting stream…"}</div>}
        {playing && meta.paused && <div className="absolute inset-0 flex items-center justify-center bg-black/70 text-sm text-white">Unlock your iPhone to resume</div>}
      </div>
    );
  }
  return (
    <div className="@container w-full">
      <div ref={box} className="hl-keep-dark glass mx-auto flex w-fit max-w-full flex-col items-center rounded-2xl p-3" data-testid="mirror-viewer">
        {!hideChrome && <MirrorToolbar open={open} full={full} box={box} onStats={() => setStats((v) => !v)} onClose={onClose} />}
        <div className="relative overflow-hidden rounded-xl bg-black" style={pictureStyle(meta, full)}>
          <canvas ref={canvas} className="h-full w-full" data-testid="mirror-canvas" />
          {!playing && <WaitingOverlay received={received} error={error} />}
          {playing && meta.paused && <PausedOverlay />}
          {stats && <StatsOverlay meta={meta} liveFps={liveFps} received={received} decoded={decoded} error={error} />}
        </div>
      </div>
    </div>
  );
}
