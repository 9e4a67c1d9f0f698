// The paired phone's cards: the classic info card of the Devices view and the
// Showcase's floating card, with their badge, unpair button and dialog, and
// the public-network warning.

import { invoke } from "../../shell";
import { CastIcon, PhoneIcon, UnplugIcon } from "../icons";
import { ConfirmDialog } from "../shared/ConfirmDialog";

export function NetworkWarning({ name, narrow }: { name: string; narrow?: boolean }) {
  return (
    <div className={`mt-4 flex gap-3 rounded-xl border border-amber-500/30 bg-amber-500/10 p-3 text-sm text-amber-200 ${narrow ? "flex-col" : "items-center"}`}>
      <p className="flex-1">
        Offline while Harborlume is open on your iPhone? Windows treats {name} as a public network and hides this PC from it. Open its properties and choose <b>Private network</b>.
      </p>
      <button
        type="button"
        onClick={() => void invoke("open_network_settings").catch(() => undefined)}
        className={`rounded-lg border border-amber-400/40 px-3 py-1.5 text-xs font-medium hover:bg-amber-500/20 ${narrow ? "w-full" : "shrink-0"}`}
      >
        Network settings
      </button>
    </div>
  );
}

/** The phone icon with its status dot: green while the phone is connected. */
function PhoneBadge({ connected, small }: { connected: boolean; small?: boolean }) {
  const box = small ? "h-11 w-11 shrink-0 rounded-xl" : "h-14 w-14 rounded-2xl";
  const dot = small ? "h-3 w-3" : "h-3.5 w-3.5";
  return (
    <div className={`relative flex items-center justify-center bg-indigo-500/15 text-indigo-300 ${box}`}>
      <PhoneIcon size={small ? 22 : 28} />
      <span className={`absolute -right-0.5 -top-0.5 rounded-full border-2 border-black ${dot} ${connected ? "bg-green-400" : "bg-gray-500"}`} />
    </div>
  );
}

/** The red button that opens the unpair dialog, in the classic info card and the Showcase's device card. */
function UnpairButton({ busy, busyLabel, onClick, wide }: { busy: boolean; busyLabel: string; onClick(): void; wide?: boolean }) {
  return (
    <button
      type="button"
      disabled={busy}
      onClick={onClick}
      className={`flex items-center gap-2 rounded-xl border border-red-500/30 bg-red-500/10 px-4 py-2 text-sm font-medium text-red-300 hover:bg-red-500/20 disabled:opacity-60 ${wide ? "w-full justify-center" : ""}`}
    >
      <UnplugIcon size={16} /> {busy ? busyLabel : "Unpair"}
    </button>
  );
}

export function UnpairDialog({ phone, busy, onCancel, onUnpair }: { phone: string; busy: boolean; onCancel(): void; onUnpair(): void }) {
  return (
    <ConfirmDialog title="Unpair Device" action="Unpair" busy={busy} busyLabel="Unpairing..." icon={<UnplugIcon size={20} />} onCancel={onCancel} onConfirm={onUnpair}>
      <p>
        This unpairs {phone} everywhere - it drops the Bluetooth bond and <b className="text-white">clears your entire transfer history on both devices</b>. This can't be undone; you'll need to pair again to reconnect.
      </p>
    </ConfirmDialog>
  );
}

function Stat({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-xl bg-white/5 p-3">
      <div className="text-xs text-gray-400">{label}</div>
      <div className="mt-1 font-medium text-white">{value}</div>
    </div>
  );
}

export interface PairedCardProps {
  phone: string;
  email: string | null;
  connected: boolean;
  busy: boolean;
  polling: boolean;
  mirrorPhase: string;
  clipLabel: string;
  warning: string | null;
  onUnpair(): void;
}

/** The classic view's card of the paired phone, with its Wi-Fi, mirroring and clipboard state. */
export function PairedCard({ phone, email, connected, busy, polling, mirrorPhase, clipLabel, warning, onUnpair }: PairedCardProps) {
  return (
    <div className="glass rounded-2xl p-6" data-testid="paired-card">
      {/* In a narrow card the Unpair button goes below rather than squeeze the phone's name. */}
      <div className="flex flex-wrap items-center gap-4">
        <PhoneBadge connected={connected} />
        <div className="min-w-[10rem] flex-1">
          {/* The name wraps whole rather than end in an ellipsis. */}
          <div className="break-words text-lg font-semibold text-white">{phone}</div>
          <div className="text-sm text-gray-400" data-testid="paired-status">
            {connected ? "Connected and ready" : "Offline right now"}
            {email ? ` · ${email}` : ""}
          </div>
        </div>
        <UnpairButton busy={busy} busyLabel="Unpairing..." onClick={onUnpair} />
      </div>
      {/* Three across where each has room for its label, stacked where not. */}
      <div className="mt-5 grid grid-cols-[repeat(auto-fit,minmax(11rem,1fr))] gap-3 text-sm">
        <Stat label="Wi-Fi" value={polling ? "Checking..." : connected ? "Connected" : "Offline"} />
        <Stat label="Notification mirroring" value={mirrorPhase} />
        <Stat label="Clipboard last synced" value={clipLabel} />
      </div>
      {warning && <NetworkWarning name={warning} />}
    </div>
  );
}

export interface ShowcaseDeviceCardProps {
  phone: string;
  email: string | null;
  connected: boolean;
  busy: boolean;
  mirrorActive: boolean;
  warning: string | null;
  onUnpair(): void;
}

const stopMirror = () => void invoke("stop_mirror").catch((e: unknown) => console.error("Failed to stop mirror:", e));

/**
 * The Showcase's floating card: the phone itself is drawn beside it, so it
 * carries only who is paired and the actions, and the name wraps in full.
 */
export function ShowcaseDeviceCard({ phone, email, connected, busy, mirrorActive, warning, onUnpair }: ShowcaseDeviceCardProps) {
  return (
    <div className="flex min-w-0 flex-col gap-3" data-testid="device-card">
      <div className="flex min-w-0 items-center gap-3 pr-8">
        <PhoneBadge connected={connected} small />
        <div className="min-w-0 flex-1">
          <div className="break-words text-base font-semibold leading-snug text-white">{phone}</div>
          {email && <div className="break-all text-xs text-gray-400">{email}</div>}
        </div>
      </div>
      {warning && <NetworkWarning name={warning} narrow />}
      {mirrorActive && (
        <button
          type="button"
          onClick={stopMirror}
          className="flex w-full items-center justify-center gap-2 rounded-xl border border-white/10 bg-white/10 px-4 py-2 text-sm font-medium text-white hover:bg-white/15"
        >
          <CastIcon size={16} /> Stop Mirroring
        </button>
      )}
      <UnpairButton busy={busy} busyLabel="Unpairing…" onClick={onUnpair} wide />
    </div>
  );
}
