// The Devices view while no phone is paired: the three steps, and the QR code
// for networks that hide devices from each other.

import { PhoneIcon, SpinnerIcon, XCircleIcon } from "../icons";
import { PairingQr } from "./PairingQr";

function Step({ n, children }: { n: number; children: React.ReactNode }) {
  return (
    <li className="flex gap-3 text-sm text-gray-300">
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-indigo-500/20 text-xs font-semibold text-indigo-300">{n}</span>
      <span>{children}</span>
    </li>
  );
}

interface QrProps {
  busy: boolean;
  payload: Record<string, unknown> | null;
  errorMessage: string | null;
  onGenerate(): void;
}

/** The QR code, a spinner while it is made, or why it could not be made. */
function QrPanel({ busy, payload, errorMessage, onGenerate }: QrProps) {
  return (
    <div className="hl-fade-in mt-5 flex flex-col items-center gap-4">
      <p className="max-w-md text-center text-sm text-gray-400">
        Some networks (eduroam, public or guest Wi-Fi) hide devices from each other. If your PC never shows up, tap <b className="text-white">"Scan QR code"</b> on the iPhone and scan this:
      </p>
      {busy ? (
        <div className="flex h-[240px] w-[240px] flex-col items-center justify-center gap-2 rounded-2xl bg-white/5 text-sm text-gray-400">
          <SpinnerIcon size={24} /> Generating…
        </div>
      ) : payload ? (
        <PairingQr text={JSON.stringify(payload)} />
      ) : (
        <div className="flex h-[240px] w-[240px] flex-col items-center justify-center gap-3 rounded-2xl bg-white/5 p-5 text-center text-sm text-gray-400" data-testid="qr-missing">
          <XCircleIcon size={28} className="text-red-400" />
          <p className="text-xs leading-relaxed" data-testid="qr-missing-reason">
            {errorMessage ?? "The QR code could not be made."}
          </p>
          <button type="button" onClick={onGenerate} className="rounded-lg border border-white/10 px-3 py-1.5 text-gray-200 hover:bg-white/10">
            Try Again
          </button>
        </div>
      )}
      <button
        type="button"
        disabled={busy}
        onClick={onGenerate}
        className="rounded-xl border border-white/10 bg-white/5 px-4 py-2 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-50"
      >
        Generate new QR code
      </button>
    </div>
  );
}

export function PairingScreen({ pcName, qrShown, onToggleQr, ...qr }: QrProps & { pcName: string; qrShown: boolean; onToggleQr(): void }) {
  return (
    <div className="glass rounded-2xl p-8" data-testid="pairing-screen">
      <div className="flex flex-col items-center text-center">
        <div className="flex h-16 w-16 items-center justify-center rounded-2xl bg-indigo-500/15 text-indigo-300">
          <PhoneIcon size={32} />
        </div>
        <h2 className="mt-4 text-2xl font-bold text-white">Pair Your iPhone</h2>
        <p className="mt-2 text-sm text-gray-400">Open Harborlume on your iPhone - {pcName} shows up automatically.</p>
      </div>
      <ol className="mx-auto mt-6 flex max-w-md flex-col gap-3">
        <Step n={1}>
          Sign in to Harborlume on your iPhone with the <b className="text-white">same account</b>.
        </Step>
        <Step n={2}>
          Put both devices on the <b className="text-white">same Wi-Fi</b>. This PC can be on Ethernet - that's still the same network.
        </Step>
        <Step n={3}>
          On the iPhone's <b className="text-white">Devices</b> tab, tap this PC when it appears, then confirm.
        </Step>
      </ol>
      <div className="mt-6 flex justify-center">
        <button type="button" onClick={onToggleQr} className="text-sm font-medium text-indigo-300 hover:text-indigo-200">
          {qrShown ? "Hide QR code" : "PC doesn't appear? Pair with a QR code"}
        </button>
      </div>
      {qrShown && <QrPanel {...qr} />}
    </div>
  );
}
