// The phone's screen, live: a WebSocket to this PC's viewer route on the
// loopback address brings H.264 access units and metadata; the web view's
// video decoder decodes them and a canvas shows the newest frame, turned
// upright for landscape.

import { useEffect, useRef, useState } from "react";
import { invoke } from "../../shell";
import * as G from "../glyphs";
import { hexHead, rotationFor, unitKind } from "./h264";

export interface StreamMeta {
  orientation?: string;
  width?: number;
  height?: number;
  fps?: number;
  paused?: boolean;
  preset?: string;
  bitrate?: number;
  device_model?: string;
}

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

const CODEC = "avc1.640028";
const cap = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function MirrorViewer({ serverPort, onClose, hideChrome = false, fill = false, onOrientation, onSize, rotateContent = true, wideFrameTurn = 0 }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const cb = useRef({ onOrientation, onSize, wideFrameTurn });
  cb.current = { onOrientation, onSize, wideFrameTurn };
  const [meta, setMeta] = useState<StreamMeta>({ orientation: "portrait", width: 1170, height: 2532, fps: 30 });
  const [open, setOpen] = useState(false);
  const [received, setReceived] = useState(0);
  const [decoded, setDecoded] = useState(0);
  const [liveFps, setLiveFps] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [full, setFull] = useState(false);
  const [stats, setStats] = useState(false);

  useEffect(() => {
    let alive = true;
    let decoder: VideoDecoder | null = null;
    let waitingKey = true;
    let pending: VideoFrame | null = null;
    let shown: VideoFrame | null = null;
    let rotation = 0;
    let dirty = true;
    let recv = 0;
    let dec = 0;
    let throws = 0;
    let count = 0;
    let countStart = performance.now();
    let size: { w: number; h: number } | null = null;
    let sizeTimer: ReturnType<typeof setTimeout> | null = null;
    let raf = 0;
    let current: WebSocket | null = null;
    let metaNow: StreamMeta = { orientation: "portrait", width: 1170, height: 2532, fps: 30 };

    const makeDecoder = () => {
      if (typeof VideoDecoder === "undefined") {
        console.log("📺 WebCodecs VideoDecoder not supported in this webview");
        setError("WebCodecs not supported in this webview");
        return;
      }
      const d: VideoDecoder = new VideoDecoder({
        output: (f) => {
          pending?.close();
          pending = f;
          dec++;
          if (dec === 1 || dec % 30 === 0) setDecoded(dec);
        },
        error: (e) => {
          console.error("📺 VideoDecoder ERROR:", e.message);
          setError(`Decoder: ${e.message}`);
          setTimeout(() => {
            if (!alive || decoder !== d) return;
            try {
              d.close();
            } catch {
              /* already closed */
            }
            waitingKey = true;
            makeDecoder();
          }, 0);
        },
      });
      d.configure({ codec: CODEC, optimizeForLatency: true });
      decoder = d;
      console.log("📺 WebCodecs VideoDecoder initialized");
    };

    const onBinary = (buf: ArrayBuffer) => {
      const u = new Uint8Array(buf);
      recv++;
      if (recv === 1) console.log(`📺 FIRST binary frame: ${u.length} B, head [${hexHead(u)}]`);
      if (recv === 1 || recv % 30 === 1) setReceived(recv);
      if (u.length === 0 || !decoder || decoder.state !== "configured") return;
      const kind = unitKind(u);
      if (waitingKey) {
        if (kind !== "key") return;
        waitingKey = false;
        console.log("📺 first KEYFRAME accepted - decoding starts");
      }
      try {
        decoder.decode(new EncodedVideoChunk({ type: kind, timestamp: Math.round(performance.now() * 1000), data: u }));
      } catch (e) {
        if (throws < 3) {
          throws++;
          console.error("📺 decode() threw:", e);
          setError(e instanceof Error ? e.message : String(e));
        }
      }
    };

    const onText = (text: string) => {
      let m: StreamMeta;
      try {
        m = JSON.parse(text);
      } catch {
        return;
      }
      if (!m || typeof m !== "object") return;
      metaNow = { ...metaNow, ...m };
      setMeta(metaNow);
      if ((m.width ?? 0) > 0 && (m.height ?? 0) > 0) cb.current.onSize?.(m.width!, m.height!);
      if (m.orientation !== undefined) {
        dirty = true;
        rotation = rotationFor(m.orientation, rotateContent);
        cb.current.onOrientation?.(m.orientation);
      }
      console.log("📺 Metadata update:", text);
    };

    // The viewer route admits only this user's page: the token that proves it
    // comes over the page bridge, afresh for each connection (the program's
    // next start draws another).
    const retry = (ws: WebSocket | null) =>
      setTimeout(() => {
        if (alive && current === ws) void connect();
      }, 2_000);
    const connect = async () => {
      let token: string;
      try {
        token = await invoke<string>("get_mirror_viewer_token");
      } catch (e) {
        console.error("📺 Mirror view token unavailable:", e);
        retry(current);
        return;
      }
      if (!alive) return;
      const url = `ws://127.0.0.1:${serverPort}/mirror/view`;
      console.log("📺 Connecting to mirror view:", url);
      const ws = new WebSocket(`${url}?token=${encodeURIComponent(token)}`);
      ws.binaryType = "arraybuffer";
      current = ws;
      ws.onopen = () => {
        setOpen(true);
        console.log("📺 Mirror view WebSocket connected");
      };
      ws.onclose = () => {
        setOpen(false);
        console.log("📺 Mirror view WebSocket disconnected");
        retry(ws);
      };
      ws.onerror = () => console.error("📺 Mirror view WebSocket error:");
      ws.onmessage = (e) => {
        if (typeof e.data === "string") onText(e.data);
        else if (e.data instanceof ArrayBuffer) onBinary(e.data);
      };
    };

    const measure = (apply: boolean, w: number, h: number) => {
      const next = { w: Math.round(w), h: Math.round(h) };
      if (apply) {
        size = next;
        dirty = true;
        return;
      }
      if (sizeTimer) clearTimeout(sizeTimer);
      sizeTimer = setTimeout(() => {
        size = next;
        dirty = true;
      }, 140);
    };
    let measured = false;
    const ro = new ResizeObserver((entries) => {
      const e = entries[0];
      const dp = e.devicePixelContentBoxSize?.[0];
      const w = dp ? dp.inlineSize : e.contentRect.width * devicePixelRatio;
      const h = dp ? dp.blockSize : e.contentRect.height * devicePixelRatio;
      measure(!measured, w, h);
      measured = true;
    });
    if (canvas.current) {
      try {
        ro.observe(canvas.current, { box: "device-pixel-content-box" });
      } catch {
        ro.observe(canvas.current);
      }
    }

    const paint = () => {
      raf = requestAnimationFrame(paint);
      if (pending) {
        shown?.close();
        shown = pending;
        pending = null;
        dirty = true;
        count++;
        const t = performance.now();
        if (t - countStart >= 1_000) {
          setLiveFps(count);
          count = 0;
          countStart = t;
        }
      }
      const c = canvas.current;
      if (!dirty || !c || !shown) return;
      dirty = false;
      const fw0 = shown.displayWidth;
      const fh0 = shown.displayHeight;
      const wideTurn = fw0 > fh0 ? cb.current.wideFrameTurn : 0;
      const turn = (rotation !== 0 && fh0 > fw0) || wideTurn !== 0;
      const angle = rotation !== 0 && fh0 > fw0 ? rotation : wideTurn;
      const fw = turn ? fh0 : fw0;
      const fh = turn ? fw0 : fh0;
      const cw = size && size.w > 1 && size.h > 1 ? size.w : fw;
      const ch = size && size.w > 1 && size.h > 1 ? size.h : fh;
      if (c.width !== cw) c.width = cw;
      if (c.height !== ch) c.height = ch;
      const ctx = c.getContext("2d");
      if (!ctx) return;
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = "high";
      ctx.fillStyle = "#000";
      ctx.fillRect(0, 0, cw, ch);
      const scale = fill ? Math.max(cw / fw, ch / fh) : Math.min(cw / fw, ch / fh);
      const dw = fw * scale;
      const dh = fh * scale;
      const x = (cw - dw) / 2;
      const y = fill ? 0 : (ch - dh) / 2;
      ctx.save();
      if (turn) {
        ctx.translate(x + dw / 2, y + dh / 2);
        ctx.rotate((angle * Math.PI) / 180);
        ctx.drawImage(shown, -dh / 2, -dw / 2, dh, dw);
      } else {
        ctx.drawImage(shown, x, y, dw, dh);
      }
      ctx.restore();
    };

    makeDecoder();
    raf = requestAnimationFrame(paint);
    void connect();
    return () => {
      alive = false;
      cancelAnimationFrame(raf);
      ro.disconnect();
      if (sizeTimer) clearTimeout(sizeTimer);
      try {
        decoder?.close();
      } catch {
        /* already closed */
      }
      const ws = current;
      current = null;
      ws?.close();
      pending?.close();
      shown?.close();
    };
  }, [serverPort, fill, rotateContent]);

  useEffect(() => {
    const on = () => setFull(document.fullscreenElement === box.current && box.current !== null);
    document.addEventListener("fullscreenchange", on);
    return () => document.removeEventListener("fullscreenchange", on);
  }, []);

  const landscape = meta.orientation === "landscape_left" || meta.orientation === "landscape_right";
  const w = meta.width || 1170;
  const h = meta.height || 2532;
  const aspect = landscape ? `${Math.max(w, h)} / ${Math.min(w, h)}` : `${w} / ${h}`;
  const ratio = landscape ? Math.max(w, h) / Math.min(w, h) : w / h;
  // The picture is as high as the view allows, and lower where the card is
  // too narrow for that height: the card's width (its container, less its
  // 12 px sides) caps it, so a wide stream never spills out of the card.
  const height = full ? "100vh" : `min(${landscape ? 46 : 64}vh, calc((100cqw - 24px) / ${ratio}))`;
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
      {!hideChrome && (
        <div className="mb-3 flex w-full items-center gap-2 text-sm">
          <G.Monitor size={16} className="text-indigo-300" />
          <span className="font-semibold text-white">Screen Mirror</span>
          {open ? (
            <span className="flex items-center gap-1 text-green-300"><span className="h-2 w-2 animate-pulse rounded-full bg-green-400" /> Live</span>
          ) : (
            <span className="text-yellow-300">Waiting…</span>
          )}
          <span className="flex-1" />
          <button type="button" title="Show stream statistics" onClick={() => setStats((v) => !v)} className="inline-flex items-center gap-1 rounded-lg bg-white/5 px-2 py-1 text-gray-200 hover:bg-white/10"><G.Activity size={14} /> Stats</button>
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
      )}
      <div
        className="relative overflow-hidden rounded-xl bg-black"
        style={{
          aspectRatio: aspect,
          height,
          maxWidth: full ? "100%" : "82vw",
          transition: "aspect-ratio 0.5s ease",
        }}
      >
        <canvas ref={canvas} className="h-full w-full" data-testid="mirror-canvas" />
        {!playing && (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-black p-4 text-center text-sm text-gray-300">
            <div>
              Waiting for video…
              {error && <div className="mt-1 text-red-300">{error}</div>}
            </div>
            <div className="text-xs text-gray-400">{received > 0 ? `Receiving data (${received} frames) - decoder starting` : "Connected - no video data received yet"}</div>
            <div className="flex gap-1">{[0, 1, 2].map((i) => <span key={i} className="h-2 w-2 animate-bounce rounded-full bg-gray-400" style={{ animationDelay: `${i * 0.15}s` }} />)}</div>
          </div>
        )}
        {playing && meta.paused && (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-black/70 text-white">
            <G.Lock size={28} />
            <div className="font-semibold">Paused</div>
            <div className="text-sm text-gray-300">Unlock your iPhone to resume</div>
          </div>
        )}
        {stats && (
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
        )}
      </div>
    </div>
    </div>
  );
}
