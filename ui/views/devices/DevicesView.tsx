// The Devices view: the pairing screen with its QR code while no phone is
// paired, a short "connecting" screen, and the paired phone's card with the
// unpair action, the public-network warning and the screen-mirror panel.

import { useCallback, useEffect, useRef, useState } from "react";
import { supabase } from "../../auth/client";
import { useMirroring } from "../../stores/ancs";
import { useMirrorSession } from "../../stores/mirror";
import { CommandError, invoke, listen } from "../../shell";
import { useConnectionStore, usePcName, usePhoneName } from "../../stores/connection";
import { AlertIcon, CastIcon, PhoneIcon, SpinnerIcon, UnplugIcon, XCircleIcon } from "../icons";
import { useClipboardLabel } from "../dashboard/QuickStats";
import { PairingQr } from "./PairingQr";
import { useTabs } from "../../app/tabContext";
import { ConfirmDialog } from "../shared/ConfirmDialog";
import { useSettingsStore } from "../../stores/settings";
import { useAncsStore } from "../../stores/ancs";
import { MirrorViewer } from "../mirror/MirrorViewer";
import { ShowcaseLayout } from "../showcase/PhoneShowcase";
import { useDeviceModel } from "../appearance/useAppearance";

export interface PairedEntry {
  user_id: string;
  user_email?: string;
  status?: string;
  phone_uuid?: string;
}

interface ViewError {
  message: string;
  code: string;
  context: string;
}

const DEVICE_POLL_MS = 10_000;
const QR_RENEW_MS = 300_000;
const MAX_QR_RETRIES = 3;
const ERROR_SHOWN_MS = 10_000;
const NETWORK_CHECK_MS = 15_000;

const messageOf = (e: unknown) => (e instanceof Error && e.message) || (typeof e === "string" && e) || "An unexpected error occurred";

function ErrorBanner({ error, onRetry, onDismiss }: { error: ViewError; onRetry(): void; onDismiss(): void }) {
  return (
    <div className="mb-4 flex items-start gap-3 rounded-xl border border-red-500/30 bg-red-500/10 p-4" role="alert">
      <AlertIcon size={18} className="mt-0.5 shrink-0 text-red-400" />
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold text-red-300">{error.context}</div>
        <div className="mt-0.5 text-sm text-red-200/90">{error.message}</div>
        <div className="mt-1 text-xs text-red-300/70">Code: {error.code}</div>
      </div>
      <button type="button" onClick={onRetry} className="rounded-lg border border-red-400/30 px-3 py-1 text-xs text-red-200 hover:bg-red-500/20">
        Retry
      </button>
      <button type="button" aria-label="Dismiss error" onClick={onDismiss} className="rounded-lg p-1 text-red-300 hover:bg-red-500/20">
        ×
      </button>
    </div>
  );
}

function NetworkWarning({ name, narrow }: { name: string; narrow?: boolean }) {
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

function Step({ n, children }: { n: number; children: React.ReactNode }) {
  return (
    <li className="flex gap-3 text-sm text-gray-300">
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-indigo-500/20 text-xs font-semibold text-indigo-300">{n}</span>
      <span>{children}</span>
    </li>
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

function UnpairDialog({ phone, busy, onCancel, onUnpair }: { phone: string; busy: boolean; onCancel(): void; onUnpair(): void }) {
  return (
    <ConfirmDialog title="Unpair Device" action="Unpair" busy={busy} busyLabel="Unpairing..." icon={<UnplugIcon size={20} />} onCancel={onCancel} onConfirm={onUnpair}>
      <p>
        This unpairs {phone} everywhere - it drops the Bluetooth bond and <b className="text-white">clears your entire transfer history on both devices</b>. This can't be undone; you'll need to pair again to reconnect.
      </p>
    </ConfirmDialog>
  );
}

export function DevicesView() {
  // The pairing, the QR code and the phone's state come from the program over
  // its local bridge, whatever the internet does; a backend outage is told
  // once, by the window's own notice.
  const isPaired = useConnectionStore((s) => s.isPaired);
  const phone = usePhoneName();
  const pcName = usePcName("this PC");
  const mirroring = useMirroring();
  const mirror = useMirrorSession();
  const clip = useClipboardLabel();

  const [payload, setPayload] = useState<Record<string, unknown> | null>(null);
  const [device, setDevice] = useState<PairedEntry | null>(null);
  const [busy, setBusy] = useState(false);
  const [polling, setPolling] = useState(false);
  const [error, setError] = useState<ViewError | null>(null);
  const [retries, setRetries] = useState(0);
  const [qrShown, setQrShown] = useState(false);
  const [dialog, setDialog] = useState(false);
  const [port, setPort] = useState(5000);
  const [warning, setWarning] = useState<string | null>(null);

  const alive = useRef(true);
  const state = useRef({ payload, busy, retries, device });
  state.current = { payload, busy, retries, device };

  const showError = useCallback((e: unknown, context: string, code: string) => {
    console.error(`🖥️ ❌ ${context}:`, e);
    setError({ message: messageOf(e), code, context });
  }, []);

  useEffect(() => {
    if (!error) return;
    const t = setTimeout(() => setError(null), ERROR_SHOWN_MS);
    return () => clearTimeout(t);
  }, [error]);

  const generate = useCallback(async (): Promise<void> => {
    let used = state.current.retries;
    for (;;) {
      if (!alive.current) return;
      setBusy(true);
      setError(null);
      try {
        const p = await invoke<Record<string, unknown>>("get_pairing_qr");
        if (!alive.current) return;
        setPayload(p);
        setRetries(0);
        setBusy(false);
        return;
      } catch (e) {
        if (!alive.current) return;
        if (!(e instanceof CommandError) && used < MAX_QR_RETRIES) {
          const wait = 2_000 * 2 ** used;
          used++;
          setRetries(used);
          await new Promise((r) => setTimeout(r, wait));
          continue;
        }
        showError(e, "QR Generation Failed", "QR_GENERATION_ERROR");
        setBusy(false);
        return;
      }
    }
  }, [showError]);

  const poll = useCallback(async () => {
    if (!alive.current) return;
    setPolling(true);
    try {
      const list = await invoke<PairedEntry[]>("get_paired_devices");
      if (!alive.current) return;
      if (Array.isArray(list) && list.length > 0) {
        setDevice(list[0]);
        setPayload(null);
      } else {
        setDevice(null);
        if (!state.current.payload && !state.current.busy) await generate();
      }
    } catch (e) {
      if (alive.current) showError(e, "Device Polling Failed", "DEVICE_POLL_ERROR");
    } finally {
      if (alive.current) setPolling(false);
    }
  }, [generate, showError]);

  useEffect(() => {
    alive.current = true;
    invoke<{ port?: number }>("get_server_status")
      .then((s) => typeof s?.port === "number" && setPort(s.port))
      .catch(() => undefined);
    const stop = listen("hl:paired", () => void poll());
    return () => {
      alive.current = false;
      stop();
      console.log("🖥️🛑 Desktop Devices component unmounted");
    };
  }, [poll]);

  // Polls on first showing, every 10 s, and whenever the payload, busy flag or retries change.
  useEffect(() => {
    void poll();
    const t = setInterval(() => void poll(), DEVICE_POLL_MS);
    return () => clearInterval(t);
  }, [payload, busy, retries, poll]);

  useEffect(() => {
    if (isPaired && !device) void poll();
  }, [isPaired, device, poll]);

  useEffect(() => {
    if (device) return;
    const t = setInterval(() => {
      console.log("🖥️ ♻️ Auto-refreshing QR code for security");
      void generate();
    }, QR_RENEW_MS);
    return () => clearInterval(t);
  }, [device, generate]);

  const deviceConnected = device?.status === "connected";
  useEffect(() => {
    if (!device || deviceConnected) {
      setWarning(null);
      return;
    }
    const check = () =>
      invoke<{ public_network?: boolean; network_name?: string }>("get_network_state")
        .then((n) => alive.current && setWarning(n?.public_network ? n.network_name || "this network" : null))
        .catch(() => undefined);
    void check();
    const t = setInterval(check, NETWORK_CHECK_MS);
    window.addEventListener("focus", check);
    return () => {
      clearInterval(t);
      window.removeEventListener("focus", check);
    };
  }, [device, deviceConnected]);

  const unpair = async () => {
    if (!device || busy) return;
    setDialog(false);
    setBusy(true);
    try {
      const { error: rpcError } = await supabase.rpc("unpair_devices").then(
        (r) => r,
        (e: unknown) => ({ error: { message: messageOf(e) } }),
      );
      if (rpcError) console.warn("unpair_devices rpc:", rpcError.message);
      await invoke("unpair_device", { deviceId: device.user_id });
      void mirroring.forget().catch(() => undefined);
      setDevice(null);
      setError(null);
      setBusy(false);
      state.current.busy = false;
      await generate();
    } catch (e) {
      showError(e, "Unpair Failed", "UNPAIR_ERROR");
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const retry = () => {
    setError(null);
    setRetries(0);
    if (device) void poll();
    else void generate();
  };

  const mirrorPhase = mirroring.phase === "connected" ? "Active" : mirroring.phase === "reconnecting" ? "Reconnecting…" : mirroring.paired ? "Paused" : "Off";
  const email = device?.user_email?.includes("@") ? device.user_email : null;
  const pairedCard = device && (
            <div className="glass rounded-2xl p-6" data-testid="paired-card">
              <div className="flex items-center gap-4">
                <PhoneBadge connected={deviceConnected} />
                <div className="min-w-0 flex-1">
                  <div className="truncate text-lg font-semibold text-white">{phone}</div>
                  <div className="text-sm text-gray-400" data-testid="paired-status">
                    {deviceConnected ? "Connected and ready" : "Offline right now"}
                    {email ? ` · ${email}` : ""}
                  </div>
                </div>
                <UnpairButton busy={busy} busyLabel="Unpairing..." onClick={() => setDialog(true)} />
              </div>
              <div className="mt-5 grid grid-cols-3 gap-3 text-sm">
                <div className="rounded-xl bg-white/5 p-3">
                  <div className="text-xs text-gray-400">Wi-Fi</div>
                  <div className="mt-1 font-medium text-white">{polling ? "Checking..." : deviceConnected ? "Connected" : "Offline"}</div>
                </div>
                <div className="rounded-xl bg-white/5 p-3">
                  <div className="text-xs text-gray-400">Notification mirroring</div>
                  <div className="mt-1 font-medium text-white">{mirrorPhase}</div>
                </div>
                <div className="rounded-xl bg-white/5 p-3">
                  <div className="text-xs text-gray-400">Clipboard last synced</div>
                  <div className="mt-1 font-medium text-white">{clip.label}</div>
                </div>
              </div>
              {warning && <NetworkWarning name={warning} />}
            </div>
            );
  const stopMirror = () => void invoke("stop_mirror").catch((e: unknown) => console.error("Failed to stop mirror:", e));
  // The Showcase's floating card: the phone itself is drawn beside it, so it
  // carries only who is paired and the actions, and the name wraps in full.
  const deviceCard = device && (
    <div className="flex min-w-0 flex-col gap-3" data-testid="device-card">
      <div className="flex min-w-0 items-center gap-3 pr-8">
        <PhoneBadge connected={deviceConnected} small />
        <div className="min-w-0 flex-1">
          <div className="break-words text-base font-semibold leading-snug text-white">{phone}</div>
          {email && <div className="break-all text-xs text-gray-400">{email}</div>}
        </div>
      </div>
      {warning && <NetworkWarning name={warning} narrow />}
      {mirror.active && (
        <button
          type="button"
          onClick={stopMirror}
          className="flex w-full items-center justify-center gap-2 rounded-xl border border-white/10 bg-white/10 px-4 py-2 text-sm font-medium text-white hover:bg-white/15"
        >
          <CastIcon size={16} /> Stop Mirroring
        </button>
      )}
      <UnpairButton busy={busy} busyLabel="Unpairing…" onClick={() => setDialog(true)} wide />
    </div>
  );
  const banners = (
    <>
      {error && <ErrorBanner error={error} onRetry={retry} onDismiss={() => setError(null)} />}
    </>
  );
  const unpairDialog = dialog && device && <UnpairDialog phone={phone} busy={busy} onCancel={() => setDialog(false)} onUnpair={() => void unpair()} />;
  const showcase = useSettingsStore((x) => x.phone_showcase);
  const { activeTab } = useTabs();
  const battery = useAncsStore((x) => x.batteryLevel);
  const model = useDeviceModel();
  if (device && showcase && activeTab === "devices") {
    return (
      <>
      <ShowcaseLayout
        deviceCard={deviceCard}
        banner={error ? banners : null}
        deviceName={phone}
        batteryLevel={battery}
        wifiConnected={deviceConnected}
        btState={mirroring.phase === "connected" || mirroring.phase === "reconnecting" ? "active" : "off"}
        serverPort={port}
        mirrorActive={mirror.active}
        deviceModel={model}
      />
      {unpairDialog}
      </>
    );
  }


  return (
    <div className="mx-auto max-w-4xl p-6" data-testid="devices-view">
      {banners}

      {device ? (
        <div className="flex flex-col gap-5">
          {!mirror.active && pairedCard}
          <div className="glass rounded-2xl p-6">
            <div className="flex items-center gap-3">
              <CastIcon size={20} className="text-indigo-300" />
              <div className="flex-1">
                <h3 className="font-semibold text-white">Screen Mirror</h3>
                <p className="text-xs text-gray-400">Mirror your iPhone screen to this PC</p>
              </div>
              {deviceConnected ? (
                <span className="flex items-center gap-1.5 text-xs text-green-400">
                  <span className="h-2 w-2 animate-pulse rounded-full bg-green-400" /> Ready
                </span>
              ) : (
                <span className="text-xs text-gray-500">Offline</span>
              )}
            </div>
            {mirror.active ? (
              <div className="mt-4 flex justify-center"><MirrorViewer serverPort={port} /></div>
            ) : (
            <div className="mt-4 rounded-xl bg-white/5 p-4 text-sm">
              {deviceConnected ? (
                <>
                  <div className="font-medium text-white">Ready to receive</div>
                  <p className="mt-1 text-gray-400">Open Harborlume on your iPhone and tap "Screen Mirror" to start streaming</p>
                </>
              ) : (
                <>
                  <div className="font-medium text-white">iPhone offline</div>
                  <p className="mt-1 text-gray-400">Your iPhone needs to be online on the same Wi-Fi before you can mirror its screen</p>
                </>
              )}
            </div>
            )}
            <p className="mt-3 text-xs text-gray-500">Note: locking the iPhone ends the stream - an iOS rule that applies to every app. Start it again after unlocking.</p>
          </div>
        </div>
      ) : isPaired ? (
        <div className="glass flex flex-col items-center rounded-2xl p-10 text-center">
          <SpinnerIcon size={28} className="text-indigo-300" />
          <div className="mt-4 font-semibold text-white">Connecting to your iPhone…</div>
          <p className="mt-1 text-sm text-gray-400">Your paired device is coming online - one sec.</p>
        </div>
      ) : (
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
            <button type="button" onClick={() => setQrShown((s) => !s)} className="text-sm font-medium text-indigo-300 hover:text-indigo-200">
              {qrShown ? "Hide QR code" : "PC doesn't appear? Pair with a QR code"}
            </button>
          </div>
          {qrShown && (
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
                    {error ? error.message : "The QR code could not be made."}
                  </p>
                  <button type="button" onClick={() => void generate()} className="rounded-lg border border-white/10 px-3 py-1.5 text-gray-200 hover:bg-white/10">
                    Try Again
                  </button>
                </div>
              )}
              <button
                type="button"
                disabled={busy}
                onClick={() => void generate()}
                className="rounded-xl border border-white/10 bg-white/5 px-4 py-2 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-50"
              >
                Generate new QR code
              </button>
            </div>
          )}
        </div>
      )}
      {unpairDialog}
    </div>
  );
}

