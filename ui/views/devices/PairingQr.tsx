import { useMemo } from "react";
import { qrMatrix, qrPath } from "./qr";

const QUIET = 4;

/** The pairing payload as a QR code: 228 px, black on white, with a four-module quiet zone. */
export function PairingQr({ text }: { text: string }) {
  const q = useMemo(() => qrMatrix(text), [text]);
  const n = q.size + 2 * QUIET;
  return (
    <div className="rounded-2xl bg-white p-6" data-testid="pairing-qr" data-qr-version={q.version} data-qr-level={q.level}>
      <svg width={228} height={228} viewBox={`0 0 ${n} ${n}`} shapeRendering="crispEdges" role="img" aria-label="Pairing QR code">
        <rect width={n} height={n} fill="#ffffff" />
        <path d={qrPath(q, QUIET)} fill="#000000" />
      </svg>
    </div>
  );
}
