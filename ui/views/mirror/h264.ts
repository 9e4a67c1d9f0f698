// What the viewer needs to know about an H.264 access unit (Annex B byte
// stream): whether it starts a picture that decodes on its own.

/** "key" when the unit holds an IDR slice, "delta" when its first slice is a plain one or it holds none. */
export function unitKind(u: Uint8Array): "key" | "delta" {
  let i = 0;
  while (i + 3 <= u.length) {
    let start = -1;
    if (u[i] === 0 && u[i + 1] === 0 && u[i + 2] === 1) start = i + 3;
    else if (i + 4 <= u.length && u[i] === 0 && u[i + 1] === 0 && u[i + 2] === 0 && u[i + 3] === 1) start = i + 4;
    if (start < 0) {
      i++;
      continue;
    }
    if (start >= u.length) break;
    const type = u[start] & 0x1f;
    if (type === 5) return "key";
    if (type === 1) return "delta";
    i = start;
  }
  return "delta";
}

export function hexHead(u: Uint8Array, n = 8): string {
  return Array.from(u.subarray(0, n), (b) => b.toString(16).padStart(2, "0")).join(" ");
}

/** The rotation of the picture for an orientation. */
export function rotationFor(orientation: string | undefined, rotate: boolean): number {
  if (!rotate) return 0;
  return orientation === "landscape_left" ? -90 : orientation === "landscape_right" ? 90 : 0;
}
