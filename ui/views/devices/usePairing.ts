// The Devices view's link to the program: the paired phone, the pairing QR
// code with its retries and renewal, the unpair action and the error shown
// for the last step that failed.

import { useCallback, useEffect, useRef, useState } from "react";
import type { MutableRefObject } from "react";
import { supabase } from "../../auth/client";
import { useMirroring } from "../../stores/ancs";
import { CommandError, invoke, listen } from "../../shell";
import { useConnectionStore } from "../../stores/connection";

export interface PairedEntry {
  user_id: string;
  user_email?: string;
  status?: string;
  phone_uuid?: string;
}

export interface ViewError {
  message: string;
  code: string;
  context: string;
}

const DEVICE_POLL_MS = 10_000;
const QR_RENEW_MS = 300_000;
const MAX_QR_RETRIES = 3;
const ERROR_SHOWN_MS = 10_000;
const NETWORK_CHECK_MS = 15_000;

type Alive = MutableRefObject<boolean>;
type ShowError = (e: unknown, context: string, code: string) => void;

export const messageOf = (e: unknown) => (e instanceof Error && e.message) || (typeof e === "string" && e) || "An unexpected error occurred";

/** The error banner's content, cleared by itself after a while. */
function useTimedError() {
  const [error, setError] = useState<ViewError | null>(null);
  const showError = useCallback<ShowError>((e, context, code) => {
    console.error(`🖥️ ❌ ${context}:`, e);
    setError({ message: messageOf(e), code, context });
  }, []);

  useEffect(() => {
    if (!error) return;
    const t = setTimeout(() => setError(null), ERROR_SHOWN_MS);
    return () => clearTimeout(t);
  }, [error]);
  return { error, setError, showError };
}

/** The pairing QR code, fetched with a few retries for a slow start. */
function usePairingQr(alive: Alive, showError: ShowError, setError: (e: ViewError | null) => void) {
  const [payload, setPayload] = useState<Record<string, unknown> | null>(null);
  const [busy, setBusy] = useState(false);
  const [retries, setRetries] = useState(0);
  const state = useRef({ payload, busy, retries });
  state.current = { payload, busy, retries };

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
  }, [alive, setError, showError]);
  return { payload, setPayload, busy, setBusy, retries, setRetries, state, generate };
}

/** The name of the public network this PC is on while the paired phone is offline, or null. */
function useNetworkWarning(alive: Alive, device: PairedEntry | null, deviceConnected: boolean) {
  const [warning, setWarning] = useState<string | null>(null);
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
  }, [alive, device, deviceConnected]);
  return warning;
}

/**
 * The paired phone as the program reports it: polled on first showing, every
 * 10 s and when the program says a phone paired; while there is none, the QR
 * code is made and renewed.
 */
function usePairedDevice(alive: Alive, qr: ReturnType<typeof usePairingQr>, showError: ShowError) {
  const isPaired = useConnectionStore((s) => s.isPaired);
  const [device, setDevice] = useState<PairedEntry | null>(null);
  const [polling, setPolling] = useState(false);
  const [port, setPort] = useState(5000);
  const { state, generate, setPayload } = qr;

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
  }, [alive, state, setPayload, generate, showError]);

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
  }, [alive, poll]);

  // Polls on first showing, every 10 s, and whenever the payload, busy flag or retries change.
  useEffect(() => {
    void poll();
    const t = setInterval(() => void poll(), DEVICE_POLL_MS);
    return () => clearInterval(t);
  }, [qr.payload, qr.busy, qr.retries, poll]);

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
  return { isPaired, device, setDevice, polling, port, poll };
}

/** Drops the pairing on the backend (best effort, the program's word is what counts) and in the program. */
async function unpairEverywhere(deviceId: string) {
  const { error: rpcError } = await supabase.rpc("unpair_devices").then(
    (r) => r,
    (e: unknown) => ({ error: { message: messageOf(e) } }),
  );
  if (rpcError) console.warn("unpair_devices rpc:", rpcError.message);
  await invoke("unpair_device", { deviceId });
}

export function usePairing() {
  // The pairing, the QR code and the phone's state come from the program over
  // its local bridge, whatever the internet does; a backend outage is told
  // once, by the window's own notice.
  const mirroring = useMirroring();
  const [dialog, setDialog] = useState(false);
  const alive = useRef(true);
  const { error, setError, showError } = useTimedError();
  const qr = usePairingQr(alive, showError, setError);
  const { state, generate } = qr;
  const { isPaired, device, setDevice, polling, port, poll } = usePairedDevice(alive, qr, showError);
  const deviceConnected = device?.status === "connected";
  const warning = useNetworkWarning(alive, device, deviceConnected);

  const unpair = async () => {
    if (!device || qr.busy) return;
    setDialog(false);
    qr.setBusy(true);
    try {
      await unpairEverywhere(device.user_id);
      void mirroring.forget().catch(() => undefined);
      setDevice(null);
      setError(null);
      qr.setBusy(false);
      state.current.busy = false;
      await generate();
    } catch (e) {
      showError(e, "Unpair Failed", "UNPAIR_ERROR");
    } finally {
      if (alive.current) qr.setBusy(false);
    }
  };

  const retry = () => {
    setError(null);
    qr.setRetries(0);
    if (device) void poll();
    else void generate();
  };

  return {
    isPaired, mirroring, device, deviceConnected, polling, port, warning, error, setError,
    payload: qr.payload, busy: qr.busy, generate, dialog, setDialog, unpair, retry,
  };
}
