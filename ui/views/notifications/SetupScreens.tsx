// The Notifications tab's setup and progress screens: first pairing,
// paused, searching and pairing with the code to compare, Bluetooth off and
// a pairing that failed.

import { InfoMark } from "../icons";
import { buttonClass } from "../buttonClass";
import { motion } from "motion/react";
import type { ReactNode } from "react";
import { useAncsStore, type AncsStatus } from "../../stores/ancs";
import * as G from "../glyphs";

/** The passkey of a pairing, when the status carries one. */
export const pairingCode = (message: string | null) => (message && message.startsWith("CODE ") ? message.slice(5) : null);

export function Btn({ children, onClick, title, className = "" }: { children: ReactNode; onClick(): void; title?: string; className?: string }) {
  return (
    <button type="button" title={title} onClick={onClick} className={buttonClass("inline-flex items-center gap-1.5 rounded-xl border border-white/10 bg-white/5 px-3 py-2 text-sm font-medium hover:bg-white/10", className)}>
      {children}
    </button>
  );
}

function Halo({ children }: { children: ReactNode }) {
  return (
    <div className="relative mx-auto mb-4 flex h-16 w-16 items-center justify-center rounded-full bg-indigo-500/20 text-indigo-300">
      <motion.span className="absolute inset-0 rounded-full bg-indigo-500/30" animate={{ scale: [1, 1.45, 1], opacity: [0.7, 0, 0.7] }} transition={{ duration: 1.8, repeat: Infinity, ease: "easeOut" }} />
      {children}
    </div>
  );
}

interface Actions {
  enable(): Promise<unknown>;
  disable(): Promise<unknown>;
}

/** The first visit: remove any old pairing, then the three steps and Start Pairing. */
function FirstPairing({ enable }: Actions) {
  return (
    <>
      <div className="mx-auto mb-4 flex h-20 w-20 items-center justify-center rounded-full bg-linear-to-br from-indigo-500 to-violet-600 text-white"><G.Bell size={36} /></div>
      <h2 className="text-xl font-semibold text-white">Mirror iPhone Notifications</h2>
      <p className="mt-2 text-sm text-gray-300">See and dismiss your iPhone's notifications right here - over Bluetooth, even when the Harborlume app on the phone is closed.</p>
      <div className="mt-4 rounded-xl border border-amber-400/30 bg-amber-500/10 p-3 text-left text-sm text-amber-200">
        <div className="flex items-center gap-2 font-semibold"><G.Warning size={16} /> First: fully remove any old pairing</div>
        <p className="mt-1">
          A device can't pair twice. If this PC and iPhone were ever paired, <b>remove</b> each from the other's Bluetooth (not just disconnect): on the iPhone, Settings → Bluetooth → tap <InfoMark /> by this PC → Forget This Device; on the PC, Settings → Bluetooth (or Device Manager) → remove the iPhone. Then start below.
        </p>
      </div>
      <ol className="mt-4 space-y-1.5 text-left text-sm text-gray-300">
        <li><span className="mr-1 font-semibold text-white">1.</span>Keep the iPhone near this PC, Bluetooth on for both.</li>
        <li><span className="mr-1 font-semibold text-white">2.</span>On the iPhone: Harborlume → Settings → Notification Mirroring → <b>Pair with PC</b>.</li>
        <li><span className="mr-1 font-semibold text-white">3.</span>Accept the pairing prompt, and check the code matches the one shown here.</li>
      </ol>
      <Btn className="mt-5 bg-indigo-500/80 text-white hover:bg-indigo-500" onClick={() => void enable()}><G.BluetoothSearching size={16} /> Start Pairing</Btn>
    </>
  );
}

/** Paused by the user: the phone stays paired. */
function PausedScreen({ phoneName, enable }: Actions & { phoneName: string }) {
  return (
    <>
      <div className="mx-auto mb-4 flex h-16 w-16 items-center justify-center rounded-full bg-white/10 text-gray-200"><G.Pause size={26} /></div>
      <h2 className="text-xl font-semibold text-white">Mirroring Paused</h2>
      <p className="mt-2 text-sm text-gray-300">{phoneName} stays paired - resume any time.</p>
      <Btn className="mt-5 bg-green-500/80 text-white hover:bg-green-500" onClick={() => void enable()}><G.Play size={14} /> Resume Mirroring</Btn>
    </>
  );
}

/** Looking for the phone, pairing (with the code to compare) or connecting. */
function SearchingScreen({ s, phoneName, disable }: Actions & { s: AncsStatus; phoneName: string }) {
  const code = pairingCode(s.message);
  const heading = s.phase === "scanning" ? "Looking for your iPhone…" : s.phase === "pairing" ? "Confirm on your iPhone" : `Connecting to ${phoneName}…`;
  return (
    <>
      <Halo>{s.phase === "pairing" ? <G.Smartphone size={26} /> : <G.Bluetooth size={26} />}</Halo>
      <h2 className="text-xl font-semibold text-white">{heading}</h2>
      {code !== null ? (
        <>
          <p className="mt-2 text-sm text-gray-300">Make sure your iPhone shows this exact code, then tap Pair:</p>
          <div className="mt-3 select-text font-mono text-5xl font-bold tracking-[0.25em] text-white" data-testid="pairing-code">{code}</div>
        </>
      ) : (
        s.message && <p className="mt-2 text-sm text-gray-300">{s.message}</p>
      )}
      <Btn className="mt-5" onClick={() => void disable()}><G.Cross size={14} /> Cancel</Btn>
    </>
  );
}

/** This PC's Bluetooth is off. */
function BluetoothOffScreen({ s, enable, disable }: Actions & { s: AncsStatus }) {
  return (
    <>
      <div className="mx-auto mb-4 text-amber-400"><G.BluetoothOff size={40} className="mx-auto" /></div>
      <h2 className="text-xl font-semibold text-white">Bluetooth is Off</h2>
      <p className="mt-2 text-sm text-gray-300">{s.message || "Turn on Bluetooth on this PC, then try again."}</p>
      <div className="mt-5 flex justify-center gap-3">
        <Btn onClick={() => void enable()}><G.Bluetooth size={14} /> Try Again</Btn>
        <Btn onClick={() => void disable()}>Cancel</Btn>
      </div>
    </>
  );
}

/** The pairing failed, most often over a leftover pairing. */
function PairingFailed({ s, enable }: Actions & { s: AncsStatus }) {
  return (
    <>
      <div className="mx-auto mb-4 text-red-400"><G.Warning size={40} className="mx-auto" /></div>
      <h2 className="text-xl font-semibold text-white">Pairing Didn't Complete</h2>
      <p className="mt-2 text-sm text-gray-300">{s.message || "Something went wrong - try again."}</p>
      <div className="mt-4 rounded-xl border border-amber-400/30 bg-amber-500/10 p-3 text-left text-sm text-amber-200">
        Most often this is a leftover pairing. <b>Remove</b> this PC from the iPhone's Bluetooth (Settings → Bluetooth → <InfoMark /> → Forget This Device) <b>and</b> the iPhone from the PC's Bluetooth / Device Manager - not just disconnect - then try again. A device can't pair twice.
      </div>
      <Btn className="mt-5" onClick={() => void enable()}><G.BluetoothSearching size={14} /> Try Again</Btn>
    </>
  );
}

export function SetupScreens({ s, paused, phoneName }: { s: AncsStatus; paused: boolean; phoneName: string }) {
  const { enable, disable } = useAncsStore.getState();
  const act: Actions = { enable, disable };
  if (s.phase === "off" && !s.paired && !paused) return <FirstPairing {...act} />;
  if (paused && s.phase === "off") return <PausedScreen {...act} phoneName={phoneName} />;
  if (s.phase === "scanning" || s.phase === "pairing" || s.phase === "connecting") return <SearchingScreen {...act} s={s} phoneName={phoneName} />;
  if (s.phase === "bluetooth_off") return <BluetoothOffScreen {...act} s={s} />;
  if (s.phase === "error") return <PairingFailed {...act} s={s} />;
  return (
    <div className="flex items-center justify-center gap-2 text-gray-300"><G.Loader size={18} className="animate-spin" /> Starting…</div>
  );
}
