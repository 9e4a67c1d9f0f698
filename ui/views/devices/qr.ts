// The pairing QR code's modules: the smallest version that holds the text at
// error correction M, then the strongest level that still fits that version.
// The encoder (ISO/IEC 18004) chooses the mask by the standard penalty rule.

import QRCode from "qrcode";

export interface QrMatrix {
  size: number;
  version: number;
  level: "L" | "M" | "Q" | "H";
  dark(x: number, y: number): boolean;
}

export function qrMatrix(text: string): QrMatrix {
  const base = QRCode.create(text, { errorCorrectionLevel: "M" });
  let code = base;
  let level: QrMatrix["level"] = "M";
  for (const l of ["H", "Q"] as const) {
    try {
      code = QRCode.create(text, { errorCorrectionLevel: l, version: base.version });
      level = l;
      break;
    } catch {
      /* does not fit this version at that level */
    }
  }
  const m = code.modules;
  return { size: m.size, version: code.version, level, dark: (x, y) => Boolean(m.get(y, x)) };
}

/** One SVG path of the dark modules, in module units, offset by the quiet zone. */
export function qrPath(q: QrMatrix, quiet = 4): string {
  const parts: string[] = [];
  for (let y = 0; y < q.size; y++) {
    let x = 0;
    while (x < q.size) {
      if (!q.dark(x, y)) {
        x++;
        continue;
      }
      const start = x;
      while (x < q.size && q.dark(x, y)) x++;
      parts.push(`M${start + quiet} ${y + quiet}h${x - start}v1h-${x - start}z`);
    }
  }
  return parts.join("");
}
