// The Send Files view's links to the program: the target phone, the outgoing
// queue with its speed, the hand-over from the shell with drag and drop, and
// the send itself.

import { useEffect, useRef, useState } from "react";
import type { MutableRefObject } from "react";
import { supabase } from "../../auth/client";
import { useAuthStore } from "../../auth/store";
import type { TabId } from "../../app/tabContext";
import { invoke, listen, onDragDrop } from "../../shell";
import { nextSpeed, swap, type OutgoingRow, type SpeedSample } from "./queue";

export type SendResult =
  | { success: true; files: { filename: string; size: number; transfer_id: string; total_chunks: number; chunk_size: number }[]; total_bytes: number }
  | { success: false; error: string };

/** The buttons of a row of the outgoing queue. */
export interface QueueControls {
  onMove(i: number, dir: -1 | 1): void;
  onPaused(id: string, paused: boolean): void;
  onCancel(id: string): void;
}

type SetResult = (r: SendResult | null) => void;

const control = (cmd: string, id: string) => void invoke(cmd, { transferId: id }).catch(() => undefined);

/** The paired phone's uuid, the target of a send, every 5 s. */
export function useTargetPhone() {
  const [target, setTarget] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    const poll = () =>
      invoke<{ phone_uuid?: string }[]>("get_paired_devices")
        .then((l) => alive && setTarget(Array.isArray(l) && l.length > 0 ? (l[0].phone_uuid ?? null) : null))
        .catch((e) => console.error("Failed to get paired devices:", e));
    void poll();
    const t = setInterval(poll, 5_000);
    return () => {
      alive = false;
      clearInterval(t);
    };
  }, []);
  return target;
}

/** The outgoing queue and its speed, every second; the result card goes when the queue empties. */
export function useOutgoingQueue(setResult: SetResult) {
  const [rows, setRows] = useState<OutgoingRow[]>([]);
  const [speed, setSpeed] = useState(0);
  const sample = useRef<SpeedSample>({ sum: 0, at: Date.now() });
  const speedRef = useRef(0);
  const hadRows = useRef(false);
  useEffect(() => {
    let alive = true;
    const poll = async () => {
      let list: OutgoingRow[];
      try {
        list = await invoke<OutgoingRow[]>("get_outgoing");
      } catch {
        return;
      }
      if (!alive || !Array.isArray(list)) return;
      setRows(list);
      if (list.length === 0 && hadRows.current) setResult(null);
      hadRows.current = list.length > 0;
      const next = nextSpeed(list, sample.current, speedRef.current, Date.now());
      sample.current = next.sample;
      speedRef.current = next.speed;
      setSpeed(next.speed);
    };
    void poll();
    const t = setInterval(() => void poll(), 1_000);
    return () => {
      alive = false;
      clearInterval(t);
    };
  }, []);

  // The row's buttons act at once on the shown queue; the next poll brings the program's word.
  const move = (i: number, dir: -1 | 1) => {
    const next = swap(rows, i, dir);
    if (next === rows) return;
    setRows(next);
    void invoke("reorder_outgoing", { order: next.map((r) => r.transfer_id) }).catch(() => undefined);
  };
  const setPaused = (id: string, paused: boolean) => {
    control(paused ? "pause_outgoing" : "resume_outgoing", id);
    setRows((l) => l.map((x) => (x.transfer_id === id ? { ...x, paused } : x)));
  };
  const cancel = (id: string) => {
    control("cancel_outgoing", id);
    const next = rows.filter((x) => x.transfer_id !== id);
    setRows(next);
    if (next.length === 0) setResult(null);
  };
  const controls: QueueControls = { onMove: move, onPaused: setPaused, onCancel: cancel };
  return { rows, speed, controls };
}

/**
 * The hand-over from the shell, the failure event and drag and drop; returns
 * whether a drag is over the Send tab.
 */
export function useSendHandOver(add: (paths: string[]) => void, active: MutableRefObject<TabId>, setResult: SetResult) {
  const [highlight, setHighlight] = useState(false);
  useEffect(() => {
    const takeOver = () =>
      invoke<string[]>("take_pending_send")
        .then((l) => Array.isArray(l) && add(l))
        .catch(() => undefined);
    void takeOver();
    const stops = [
      listen("hl:open-send", () => void takeOver()),
      listen<{ history_id?: string }>("hl:transfer-failed", (p) => {
        const id = p?.history_id;
        if (id) void supabase.from("transfer_history").update({ status: "failed" }).eq("id", id).then(() => undefined, () => undefined);
        setResult({ success: false, error: "A transfer failed - your iPhone did not respond (offline or out of range)." });
      }),
      onDragDrop((e) => {
        if (e.type === "enter" || e.type === "over") setHighlight(active.current === "send");
        else if (e.type === "leave") setHighlight(false);
        else {
          setHighlight(false);
          if (active.current === "send" && e.paths.length > 0) add(e.paths);
        }
      }),
    ];
    return () => stops.forEach((s) => s());
  }, [add]);
  return highlight;
}

/** Hands the staged paths to the program, which stages them for the phone to download. */
export function useSender(connected: MutableRefObject<boolean>, target: MutableRefObject<string | null>, setResult: SetResult) {
  const [sending, setSending] = useState(false);
  const send = async (paths: string[]) => {
    const { user, session } = useAuthStore.getState();
    if (!user?.id || !session?.access_token) return setResult({ success: false, error: "Not authenticated" });
    if (!connected.current) return setResult({ success: false, error: "Your iPhone is offline - it needs to be connected to receive." });
    setSending(true);
    setResult(null);
    try {
      const r = await invoke<SendResult>("send_files_to_device", {
        userId: user.id,
        targetDeviceUuid: target.current ?? "",
        supabaseJwt: session.access_token,
        presetPaths: paths.length ? paths : null,
        pickFolder: false,
      });
      setResult(r);
      if (r.success) console.log(`${r.files.length} file(s) staged for iPhone download`);
      else console.error("Send files failed:", r.error);
    } catch (e) {
      console.error("Send files failed:", e);
      setResult({ success: false, error: e instanceof Error ? e.message : String(e) });
    } finally {
      setSending(false);
    }
  };
  return { sending, send };
}
