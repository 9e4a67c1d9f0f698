// The live stream behind the mirror viewer, in its steps: the canvas's size,
// the video decoder, the WebSocket to this PC's viewer route with its
// metadata, and the paint loop that shows the newest frame turned upright.
// One effect starts them in that order and ends them together.

import { useEffect, useState } from "react";
import type { MutableRefObject, RefObject } from "react";
import { invoke } from "../../shell";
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

/** What the page's owner of the viewer wants told, read afresh each time. */
export interface StreamCallbacks {
  onOrientation?: (o: string) => void;
  onSize?: (w: number, h: number) => void;
  /** Degrees a wide frame is turned by (filling a turned phone's upright screen, it lands upright). */
  wideFrameTurn: number;
}

/** The frames and the geometry shared by the decoder, the metadata, the size watch and the paint loop. */
interface Picture {
  pending: VideoFrame | null;
  shown: VideoFrame | null;
  rotation: number;
  dirty: boolean;
  size: { w: number; h: number } | null;
}

interface StreamSetters {
  setMeta(m: StreamMeta): void;
  setOpen(v: boolean): void;
  setReceived(n: number): void;
  setDecoded(n: number): void;
  setLiveFps(n: number): void;
  setError(e: string | null): void;
}

const CODEC = "avc1.640028";
const FIRST_META: StreamMeta = { orientation: "portrait", width: 1170, height: 2532, fps: 30 };

/** Follows the canvas's size in device pixels: the first size at once, later ones once resizing rests. */
function watchCanvasSize(c: HTMLCanvasElement | null, pic: Picture): () => void {
  let sizeTimer: ReturnType<typeof setTimeout> | null = null;
  const measure = (apply: boolean, w: number, h: number) => {
    const next = { w: Math.round(w), h: Math.round(h) };
    if (apply) {
      pic.size = next;
      pic.dirty = true;
      return;
    }
    if (sizeTimer) clearTimeout(sizeTimer);
    sizeTimer = setTimeout(() => {
      pic.size = next;
      pic.dirty = true;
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
  if (c) {
    try {
      ro.observe(c, { box: "device-pixel-content-box" });
    } catch {
      ro.observe(c);
    }
  }
  return () => {
    ro.disconnect();
    if (sizeTimer) clearTimeout(sizeTimer);
  };
}

/**
 * The video decoder, fed the binary messages: it waits for a keyframe, and
 * after a decoder error starts a fresh one that waits for the next keyframe.
 */
function startDecoder(pic: Picture, ui: StreamSetters, isAlive: () => boolean) {
  let decoder: VideoDecoder | null = null;
  let waitingKey = true;
  let recv = 0;
  let dec = 0;
  let throws = 0;

  const makeDecoder = () => {
    if (typeof VideoDecoder === "undefined") {
      console.log("📺 WebCodecs VideoDecoder not supported in this webview");
      ui.setError("WebCodecs not supported in this webview");
      return;
    }
    const d: VideoDecoder = new VideoDecoder({
      output: (f) => {
        pic.pending?.close();
        pic.pending = f;
        dec++;
        if (dec === 1 || dec % 30 === 0) ui.setDecoded(dec);
      },
      error: (e) => {
        console.error("📺 VideoDecoder ERROR:", e.message);
        ui.setError(`Decoder: ${e.message}`);
        setTimeout(() => {
          if (!isAlive() || decoder !== d) return;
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

  const feed = (buf: ArrayBuffer) => {
    const u = new Uint8Array(buf);
    recv++;
    if (recv === 1) console.log(`📺 FIRST binary frame: ${u.length} B, head [${hexHead(u)}]`);
    if (recv === 1 || recv % 30 === 1) ui.setReceived(recv);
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
        ui.setError(e instanceof Error ? e.message : String(e));
      }
    }
  };

  const close = () => {
    try {
      decoder?.close();
    } catch {
      /* already closed */
    }
  };

  makeDecoder();
  return { feed, close };
}

/** Applies a metadata message: the page learns the stream's shape, the painter its turn. */
function metadataHandler(pic: Picture, ui: StreamSetters, cb: MutableRefObject<StreamCallbacks>, rotateContent: boolean) {
  let metaNow: StreamMeta = FIRST_META;
  return (text: string) => {
    let m: StreamMeta;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!m || typeof m !== "object") return;
    metaNow = { ...metaNow, ...m };
    ui.setMeta(metaNow);
    if ((m.width ?? 0) > 0 && (m.height ?? 0) > 0) cb.current.onSize?.(m.width!, m.height!);
    if (m.orientation !== undefined) {
      pic.dirty = true;
      pic.rotation = rotationFor(m.orientation, rotateContent);
      cb.current.onOrientation?.(m.orientation);
    }
    console.log("📺 Metadata update:", text);
  };
}

/**
 * The WebSocket to the viewer route, opened again 2 s after it closes. The
 * route admits only this user's page: the token that proves it comes over the
 * page bridge, afresh for each connection (the program's next start draws
 * another).
 */
function connectViewer(
  serverPort: number,
  on: { text(t: string): void; binary(b: ArrayBuffer): void; open(v: boolean): void },
  isAlive: () => boolean,
): () => void {
  let current: WebSocket | null = null;
  const retry = (ws: WebSocket | null) =>
    setTimeout(() => {
      if (isAlive() && current === ws) void connect();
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
    if (!isAlive()) return;
    const url = `ws://127.0.0.1:${serverPort}/mirror/view`;
    console.log("📺 Connecting to mirror view:", url);
    const ws = new WebSocket(`${url}?token=${encodeURIComponent(token)}`);
    ws.binaryType = "arraybuffer";
    current = ws;
    ws.onopen = () => {
      on.open(true);
      console.log("📺 Mirror view WebSocket connected");
    };
    ws.onclose = () => {
      on.open(false);
      console.log("📺 Mirror view WebSocket disconnected");
      retry(ws);
    };
    ws.onerror = () => console.error("📺 Mirror view WebSocket error:");
    ws.onmessage = (e) => {
      if (typeof e.data === "string") on.text(e.data);
      else if (e.data instanceof ArrayBuffer) on.binary(e.data);
    };
  };
  void connect();
  return () => {
    const ws = current;
    current = null;
    ws?.close();
  };
}

/** Draws the shown frame on the canvas: fitted (or filling, from the top), and turned where the stream asks. */
function drawFrame(c: HTMLCanvasElement, shown: VideoFrame, pic: Picture, fill: boolean, wideFrameTurn: number) {
  const fw0 = shown.displayWidth;
  const fh0 = shown.displayHeight;
  const wideTurn = fw0 > fh0 ? wideFrameTurn : 0;
  const turn = (pic.rotation !== 0 && fh0 > fw0) || wideTurn !== 0;
  const angle = pic.rotation !== 0 && fh0 > fw0 ? pic.rotation : wideTurn;
  const fw = turn ? fh0 : fw0;
  const fh = turn ? fw0 : fh0;
  const size = pic.size;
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
}

/** The paint loop: each animation frame takes the newest decoded frame, counts the live rate and redraws when something changed. */
function startPainting(canvas: RefObject<HTMLCanvasElement | null>, pic: Picture, ui: StreamSetters, cb: MutableRefObject<StreamCallbacks>, fill: boolean): () => void {
  let raf = 0;
  let count = 0;
  let countStart = performance.now();
  const paint = () => {
    raf = requestAnimationFrame(paint);
    if (pic.pending) {
      pic.shown?.close();
      pic.shown = pic.pending;
      pic.pending = null;
      pic.dirty = true;
      count++;
      const t = performance.now();
      if (t - countStart >= 1_000) {
        ui.setLiveFps(count);
        count = 0;
        countStart = t;
      }
    }
    const c = canvas.current;
    if (!pic.dirty || !c || !pic.shown) return;
    pic.dirty = false;
    drawFrame(c, pic.shown, pic, fill, cb.current.wideFrameTurn);
  };
  raf = requestAnimationFrame(paint);
  return () => cancelAnimationFrame(raf);
}

/** Streams the phone's screen to the canvas while the viewer is shown. */
export function useMirrorStream(canvas: RefObject<HTMLCanvasElement | null>, cb: MutableRefObject<StreamCallbacks>, serverPort: number, fill: boolean, rotateContent: boolean) {
  const [meta, setMeta] = useState<StreamMeta>(FIRST_META);
  const [open, setOpen] = useState(false);
  const [received, setReceived] = useState(0);
  const [decoded, setDecoded] = useState(0);
  const [liveFps, setLiveFps] = useState(0);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    const isAlive = () => alive;
    const ui: StreamSetters = { setMeta, setOpen, setReceived, setDecoded, setLiveFps, setError };
    const pic: Picture = { pending: null, shown: null, rotation: 0, dirty: true, size: null };
    const stopSize = watchCanvasSize(canvas.current, pic);
    const decoder = startDecoder(pic, ui, isAlive);
    const stopPaint = startPainting(canvas, pic, ui, cb, fill);
    const disconnect = connectViewer(serverPort, { text: metadataHandler(pic, ui, cb, rotateContent), binary: decoder.feed, open: setOpen }, isAlive);
    return () => {
      alive = false;
      stopPaint();
      stopSize();
      decoder.close();
      disconnect();
      pic.pending?.close();
      pic.shown?.close();
    };
  }, [canvas, cb, serverPort, fill, rotateContent]);

  return { meta, open, received, decoded, liveFps, error };
}
