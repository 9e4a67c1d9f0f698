// The compact notification-mirroring card beside the iPhone Showcase.

import { InfoMark } from "../icons";
import { buttonClass } from "../buttonClass";
import { AnimatePresence, motion } from "motion/react";
import { useState } from "react";
import { isLive, isPaused, useAncsStore, type AncsStatus } from "../../stores/ancs";
import * as G from "../glyphs";
import { pairingCode } from "./SetupScreens";

export function compactLabel(s: AncsStatus): { label: string; color: string; pulse: boolean } {
  switch (s.phase) {
    case "connected": return { label: "Live", color: "text-indigo-300", pulse: false };
    case "reconnecting": return { label: "Reconnecting…", color: "text-indigo-300", pulse: true };
    case "scanning": return { label: "Looking for iPhone…", color: "text-indigo-200", pulse: true };
    case "pairing": return { label: "Confirm on iPhone", color: "text-indigo-200", pulse: true };
    case "connecting": return { label: "Linking…", color: "text-indigo-200", pulse: true };
    case "bluetooth_off": return { label: "Bluetooth off", color: "text-amber-300", pulse: false };
    case "error": return { label: "Pairing didn't complete", color: "text-red-300", pulse: false };
  }
  if (isPaused(s)) return { label: "Paused", color: "text-gray-400", pulse: false };
  if (s.paired && s.enabled) return { label: "Starting…", color: "text-indigo-200", pulse: true };
  return { label: "Not set up", color: "text-gray-400", pulse: false };
}

const PHASE_TEXT: Record<string, string> = {
  scanning: "Keep this iPhone nearby with Bluetooth on - it pairs automatically.",
  connecting: "Linking with your iPhone…",
  bluetooth_off: "Turn on Bluetooth on this PC, then try again.",
  error: "Something went wrong - try again.",
};

const BTN = "inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-2.5 py-1.5 text-xs font-medium text-gray-100 hover:bg-white/10";

type Ancs = ReturnType<typeof useAncsStore.getState>;

function LiveBody({ s, a, toasts, onForget }: { s: AncsStatus; a: Ancs; toasts: boolean; onForget(): void }) {
  return (
    <>
      <div className="flex flex-wrap gap-2">
        <button type="button" className={BTN} onClick={() => void a.disable()}><G.Pause size={12} /> Pause</button>
        <button type="button" className={BTN} title={toasts ? "Windows toasts ON" : "Windows toasts OFF"} onClick={() => void a.setWindowsToasts(!toasts)}>
          {toasts ? <G.BellRing size={12} /> : <G.BellOff size={12} />} Toasts
        </button>
        <button type="button" className={buttonClass(BTN, "text-red-300")} onClick={onForget}><G.Unlink size={12} /> Forget</button>
      </div>
      {s.phase === "connected" && <p className="mt-2 text-[11px] text-gray-400">Not seeing anything? On the iPhone: Settings → Bluetooth → <InfoMark /> next to this PC → enable “Share System Notifications”.</p>}
    </>
  );
}

function PausedBody({ a, onForget }: { a: Ancs; onForget(): void }) {
  return (
    <div className="flex gap-2">
      <button type="button" className={BTN} onClick={() => void a.enable()}><G.Play size={12} /> Resume</button>
      <button type="button" className={buttonClass(BTN, "text-red-300")} onClick={onForget}><G.Unlink size={12} /> Forget</button>
    </div>
  );
}

/** Pairing under way or stopped: the code to compare or what is happening, and the way out. */
function ProgressBody({ s, a }: { s: AncsStatus; a: Ancs }) {
  const code = pairingCode(s.message);
  return (
    <>
      {code !== null ? (
        <>
          <p className="text-xs text-gray-300">Make sure your iPhone shows this exact code, then tap Pair:</p>
          <div className="my-2 select-text text-center font-mono text-3xl font-bold tracking-[0.2em] text-white">{code}</div>
        </>
      ) : (
        (s.message || PHASE_TEXT[s.phase]) && <p className="text-xs text-gray-300">{s.message || PHASE_TEXT[s.phase]}</p>
      )}
      <div className="mt-2 flex gap-2">
        {(s.phase === "error" || s.phase === "bluetooth_off") && <button type="button" className={BTN} onClick={() => void a.enable()}>Try Again</button>}
        <button type="button" className={BTN} onClick={() => void a.disable()}>Cancel</button>
      </div>
    </>
  );
}

/** Not set up: the button that opens the three steps. */
function SetupBody({ a, setup, setSetup }: { a: Ancs; setup: boolean; setSetup(v: boolean): void }) {
  return (
    <>
      <button type="button" onClick={() => setSetup(true)} className="w-full rounded-lg bg-indigo-500/80 px-3 py-2 text-xs font-semibold text-white hover:bg-indigo-500">Set up notification mirroring</button>
      <AnimatePresence>
        {setup && (
          <motion.div initial={{ height: 0, opacity: 0 }} animate={{ height: "auto", opacity: 1 }} exit={{ height: 0, opacity: 0 }} className="overflow-hidden">
            <ol className="mt-3 space-y-1 text-[11px] text-gray-300">
              <li><b>1.</b> Keep the iPhone near this PC, Bluetooth on for both.</li>
              <li><b>2.</b> On the iPhone: Harborlume → Settings → Notification Mirroring → tap “Finish setting up”.</li>
              <li><b>3.</b> Accept the pairing prompt on the phone - the same code shows on both.</li>
            </ol>
            <div className="mt-2 flex gap-2">
              <button type="button" className={BTN} onClick={() => void a.enable()}>Start Pairing</button>
              <button type="button" className={BTN} onClick={() => setSetup(false)}>Cancel</button>
            </div>
          </motion.div>
        )}
      </AnimatePresence>
    </>
  );
}

function ForgetConfirm({ a, onClose }: { a: Ancs; onClose(): void }) {
  return (
    <motion.div initial={{ height: 0, opacity: 0 }} animate={{ height: "auto", opacity: 1 }} exit={{ height: 0, opacity: 0 }} className="overflow-hidden">
      <p className="mt-3 text-xs text-gray-300">Forget this iPhone? You'll unpair the Bluetooth bond and need to Start Pairing again.</p>
      <div className="mt-2 flex gap-2">
        <button type="button" className={buttonClass(BTN, "bg-red-500/70 text-white")} onClick={() => { onClose(); void a.forget(); }}>Forget</button>
        <button type="button" className={BTN} onClick={onClose}>Cancel</button>
      </div>
    </motion.div>
  );
}

export function CompactMirroringCard({ bare = false }: { bare?: boolean }) {
  const s = useAncsStore((x) => x.status);
  const toasts = useAncsStore((x) => x.windowsToasts);
  const a = useAncsStore.getState();
  const [setup, setSetup] = useState(false);
  const [confirmForget, setConfirmForget] = useState(false);
  const head = compactLabel(s);
  const progress = ["scanning", "pairing", "connecting", "error", "bluetooth_off"].includes(s.phase);
  const forgetAsk = () => setConfirmForget(true);
  let body: React.ReactNode;
  if (isLive(s)) body = <LiveBody s={s} a={a} toasts={toasts} onForget={forgetAsk} />;
  else if (isPaused(s)) body = <PausedBody a={a} onForget={forgetAsk} />;
  else if (progress) body = <ProgressBody s={s} a={a} />;
  else if (s.paired) body = <div className="flex items-center gap-2 text-xs text-gray-300"><G.Loader size={14} className="animate-spin" /> Starting…</div>;
  else body = <SetupBody a={a} setup={setup} setSetup={setSetup} />;
  return (
    <div className={bare ? "" : "rounded-2xl border border-white/10 bg-black/45 p-4 backdrop-blur-xl"} data-testid="compact-mirroring">
      <div className="mb-3 flex items-center gap-2.5">
        <div className="flex h-8 w-8 items-center justify-center rounded-lg bg-indigo-500/20 text-indigo-300"><G.Bell size={16} /></div>
        <div>
          <div className="text-sm font-semibold text-white">Notification Mirroring</div>
          <div className={`flex items-center gap-1.5 text-xs ${head.color}`}><span className={`h-1.5 w-1.5 rounded-full bg-current ${head.pulse ? "animate-pulse" : ""}`} /> {head.label}</div>
        </div>
      </div>
      {body}
      <AnimatePresence>
        {confirmForget && <ForgetConfirm a={a} onClose={() => setConfirmForget(false)} />}
      </AnimatePresence>
    </div>
  );
}
