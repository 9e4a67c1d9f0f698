// The Send Files view: a staging list built from the pickers, drops and the
// Explorer hand-over, sent with Start; then the outgoing queue, polled once a
// second, with progress, speed and per-file controls.

import { useCallback, useEffect, useRef, useState } from "react";
import { supabase } from "../../auth/client";
import { useAuthStore } from "../../auth/store";
import { useTabs } from "../../app/tabContext";
import { invoke, listen, onDragDrop } from "../../shell";
import { useConnectionStore, usePhoneName } from "../../stores/connection";
import { sizeLabel } from "../activity";
import { ArrowDownIcon, ArrowUpIcon, CheckCircleIcon, CloseIcon, FileIcon, FolderIcon, InfoIcon, PauseIcon, PhoneIcon, PlayIcon, SendIcon, SpinnerIcon, XCircleIcon } from "../icons";
import { addPaths, entryName, nextSpeed, progress, swap, type OutgoingRow, type SpeedSample } from "./queue";

type SendResult =
  | { success: true; files: { filename: string; size: number; transfer_id: string; total_chunks: number; chunk_size: number }[]; total_bytes: number }
  | { success: false; error: string };

const OFFLINE_TIP = "Your iPhone is offline";

function ResultCard({ result }: { result: SendResult }) {
  if (result.success) {
    return (
      <div className="rounded-2xl border border-green-500/30 bg-green-500/10 p-4 text-sm" data-testid="send-result">
        <div className="flex items-center gap-2 font-semibold text-green-300">
          <CheckCircleIcon size={16} /> {result.files.length} file(s) staged for download
        </div>
        <p className="mt-1 text-green-200/80">Total: {sizeLabel(result.total_bytes)} - your iPhone will download them automatically</p>
        <ul className="mt-2 flex flex-col gap-0.5 text-xs text-green-100/80">
          {result.files.map((f) => (
            <li key={f.transfer_id}>
              {f.filename} {sizeLabel(f.size)} ({f.total_chunks} chunk{f.total_chunks === 1 ? "" : "s"})
            </li>
          ))}
        </ul>
      </div>
    );
  }
  if (result.error === "No files selected") {
    return (
      <div className="flex items-center gap-2 rounded-2xl border border-white/10 bg-white/5 p-4 text-sm text-gray-300" data-testid="send-result">
        <InfoIcon size={16} className="text-gray-400" /> No files were selected
      </div>
    );
  }
  return (
    <div className="rounded-2xl border border-red-500/30 bg-red-500/10 p-4 text-sm" data-testid="send-result">
      <div className="flex items-center gap-2 font-semibold text-red-300">
        <XCircleIcon size={16} /> Transfer failed
      </div>
      <p className="mt-1 text-red-200/90">{result.error}</p>
    </div>
  );
}

export function SendFilesView() {
  const { activeTab, setActiveTab } = useTabs();
  const isConnected = useConnectionStore((s) => s.isConnected);
  const isPaired = useConnectionStore((s) => s.isPaired);
  const phone = usePhoneName();
  const [staged, setStaged] = useState<string[]>([]);
  const [rows, setRows] = useState<OutgoingRow[]>([]);
  const [result, setResult] = useState<SendResult | null>(null);
  const [sending, setSending] = useState(false);
  const [highlight, setHighlight] = useState(false);
  const [speed, setSpeed] = useState(0);
  const [target, setTarget] = useState<string | null>(null);

  const active = useRef(activeTab);
  active.current = activeTab;
  const connected = useRef(isConnected);
  connected.current = isConnected;
  const sample = useRef<SpeedSample>({ sum: 0, at: Date.now() });
  const speedRef = useRef(0);
  const hadRows = useRef(false);
  const targetRef = useRef(target);
  targetRef.current = target;

  const add = useCallback(
    (paths: string[]) => {
      if (paths.length === 0) return;
      setActiveTab("send");
      setStaged((l) => addPaths(l, paths));
    },
    [setActiveTab],
  );

  // The target phone, every 5 s.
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

  // The outgoing queue, every second.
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

  // The hand-over from the shell, the failure event and drag and drop.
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

  // A result card goes after 6 s without a running send.
  useEffect(() => {
    if (!result || sending) return;
    const t = setTimeout(() => setResult(null), 6_000);
    return () => clearTimeout(t);
  }, [result, sending]);

  const send = async (paths: string[]) => {
    const { user, session } = useAuthStore.getState();
    if (!user?.id || !session?.access_token) return setResult({ success: false, error: "Not authenticated" });
    if (!connected.current) return setResult({ success: false, error: "Your iPhone is offline - it needs to be connected to receive." });
    setSending(true);
    setResult(null);
    try {
      const r = await invoke<SendResult>("send_files_to_device", {
        userId: user.id,
        targetDeviceUuid: targetRef.current ?? "",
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

  const start = () => {
    if (staged.length === 0 || !isConnected || sending) return;
    const taken = staged;
    setStaged([]);
    void send(taken);
  };

  const pick = (pickFolder: boolean) =>
    invoke<string[]>("pick_paths", { pickFolder })
      .then((l) => Array.isArray(l) && add(l))
      .catch(() => undefined);

  const control = (cmd: string, id: string) => void invoke(cmd, { transferId: id }).catch(() => undefined);
  const move = (i: number, dir: -1 | 1) => {
    const next = swap(rows, i, dir);
    if (next === rows) return;
    setRows(next);
    void invoke("reorder_outgoing", { order: next.map((r) => r.transfer_id) }).catch(() => undefined);
  };

  const iconBtn = "rounded-md p-1.5 text-gray-400 hover:bg-white/10 hover:text-white disabled:opacity-30 disabled:hover:bg-transparent";
  const dot = isConnected ? "bg-green-400 shadow-[0_0_8px_rgba(74,222,128,.7)]" : isPaired ? "bg-red-400" : "bg-gray-500";

  return (
    <div className="p-6" data-testid="send-view">
      <h1 className="mb-6 text-2xl font-bold text-white">Send Files</h1>
      <div className="grid gap-6 lg:grid-cols-2">
        <div className="flex flex-col gap-5">
          <div
            className={`glass rounded-2xl border-2 p-6 text-center transition-transform ${highlight ? "drag-active scale-[1.01] border-dashed" : "border-transparent"}`}
            data-testid="drop-card"
            data-highlight={highlight}
          >
            <SendIcon size={28} className="mx-auto text-indigo-300" />
            <h2 className="mt-3 text-lg font-semibold text-white">{highlight ? "Drop to queue" : "Send to iPhone"}</h2>
            <p className="mx-auto mt-1 max-w-sm text-sm text-gray-400">
              {highlight ? "Release to add it to your send queue." : "Drag files or folders here, or use the buttons to build a send queue. Folders keep their structure. Nothing leaves your PC until you press Start."}
            </p>
            <div className="mt-4 flex justify-center gap-3">
              <button type="button" disabled={!isConnected} title={!isConnected ? OFFLINE_TIP : undefined} onClick={() => void pick(false)} className="rounded-xl bg-indigo-600 px-4 py-2 text-sm font-medium text-white hover:bg-indigo-500 disabled:opacity-50">
                Choose Files
              </button>
              <button type="button" disabled={!isConnected} title={!isConnected ? OFFLINE_TIP : undefined} onClick={() => void pick(true)} className="rounded-xl border border-white/10 bg-white/5 px-4 py-2 text-sm font-medium text-gray-200 hover:bg-white/10 disabled:opacity-50">
                Add a Folder
              </button>
            </div>
            <p className="mt-3 text-xs text-gray-500">Any file, any size</p>
          </div>

          {staged.length > 0 && (
            <div className="glass rounded-2xl p-5" data-testid="staging-card">
              <div className="mb-3 flex items-center justify-between">
                <h3 className="font-semibold text-white">Ready to send · {staged.length}</h3>
                <button type="button" onClick={() => setStaged([])} className="rounded-lg px-2 py-1 text-xs text-gray-400 hover:bg-white/10 hover:text-white">Clear</button>
              </div>
              <ul className="flex max-h-56 flex-col gap-1 overflow-y-auto">
                {staged.map((p, i) => (
                  <li key={p} className="flex items-center gap-2 rounded-lg bg-white/5 px-3 py-2 text-sm">
                    <FileIcon size={15} className="text-gray-400" />
                    <span className="min-w-0 flex-1 truncate text-gray-200" title={p}>{entryName(p)}</span>
                    <button type="button" title="Send earlier" disabled={i === 0} onClick={() => setStaged((l) => swap(l, i, -1))} className={iconBtn}><ArrowUpIcon size={14} /></button>
                    <button type="button" title="Send later" disabled={i === staged.length - 1} onClick={() => setStaged((l) => swap(l, i, 1))} className={iconBtn}><ArrowDownIcon size={14} /></button>
                    <button type="button" title="Remove" onClick={() => setStaged((l) => l.filter((x) => x !== p))} className={iconBtn}><CloseIcon size={14} /></button>
                  </li>
                ))}
              </ul>
              <button type="button" disabled={!isConnected || sending} onClick={start} className="mt-4 flex w-full items-center justify-center gap-2 rounded-xl bg-indigo-600 py-2.5 text-sm font-semibold text-white hover:bg-indigo-500 disabled:opacity-50">
                {sending ? (
                  <>
                    <SpinnerIcon size={15} /> Starting…
                  </>
                ) : !isConnected ? (
                  "iPhone offline"
                ) : (
                  `Start transfer${staged.length > 1 ? ` (${staged.length})` : ""}`
                )}
              </button>
              <p className="mt-2 text-center text-xs text-gray-500">They send in this order - reorder with the arrows.</p>
            </div>
          )}
          {result && <ResultCard result={result} />}
        </div>

        <div className="flex flex-col gap-5">
          <div className="glass rounded-2xl p-5">
            <h3 className="mb-3 font-semibold text-white">Target Device</h3>
            <div className="flex items-center gap-3">
              <div className="relative flex h-11 w-11 items-center justify-center rounded-xl bg-indigo-500/15 text-indigo-300">
                <PhoneIcon size={22} />
                <span className={`absolute -right-0.5 -top-0.5 h-3 w-3 rounded-full ${dot}`} />
              </div>
              {isPaired ? (
                <div>
                  <div className="font-medium text-white">{phone}</div>
                  <div className={`text-sm ${isConnected ? "text-green-400" : "text-red-400"}`}>{isConnected ? "Connected" : "Offline"}</div>
                </div>
              ) : (
                <div>
                  <div className="font-medium text-white">No device paired</div>
                  <div className="text-sm text-gray-400">Go to Devices tab to pair your iPhone</div>
                </div>
              )}
            </div>
          </div>

          {rows.length > 0 && (
            <div className="glass rounded-2xl p-5" data-testid="queue-card">
              <div className="mb-3 flex items-center justify-between">
                <h3 className="font-semibold text-white">Sending to iPhone</h3>
                <span className="font-mono text-xs text-gray-400">{sizeLabel(speed)}/s</span>
              </div>
              <ul className="flex flex-col gap-3">
                {rows.map((r, i) => {
                  const p = progress(r, speed);
                  return (
                    <li key={r.transfer_id} className={`rounded-xl bg-white/5 p-3 ${r.paused ? "opacity-60" : ""}`} data-transfer={r.transfer_id}>
                      <div className="flex items-center gap-2 text-sm">
                        <span className="min-w-0 flex-1 truncate text-gray-100">{r.filename}</span>
                        {r.folder_name && <span className="flex items-center gap-1 rounded bg-white/10 px-1.5 text-[11px] text-gray-300"><FolderIcon size={11} /> {r.folder_name}</span>}
                        {r.paused && <span className="rounded bg-amber-500/20 px-1.5 text-[11px] text-amber-300">Paused</span>}
                        <button type="button" title="Send earlier" disabled={i === 0} onClick={() => move(i, -1)} className={iconBtn}><ArrowUpIcon size={13} /></button>
                        <button type="button" title="Send later" disabled={i === rows.length - 1} onClick={() => move(i, 1)} className={iconBtn}><ArrowDownIcon size={13} /></button>
                        {r.paused ? (
                          <button type="button" title="Resume" onClick={() => { control("resume_outgoing", r.transfer_id); setRows((l) => l.map((x) => (x.transfer_id === r.transfer_id ? { ...x, paused: false } : x))); }} className={iconBtn}><PlayIcon size={13} /></button>
                        ) : (
                          <button type="button" title="Pause" onClick={() => { control("pause_outgoing", r.transfer_id); setRows((l) => l.map((x) => (x.transfer_id === r.transfer_id ? { ...x, paused: true } : x))); }} className={iconBtn}><PauseIcon size={13} /></button>
                        )}
                        <button
                          type="button"
                          title="Cancel"
                          onClick={() => {
                            control("cancel_outgoing", r.transfer_id);
                            const next = rows.filter((x) => x.transfer_id !== r.transfer_id);
                            setRows(next);
                            if (next.length === 0) setResult(null);
                          }}
                          className={iconBtn}
                        >
                          <CloseIcon size={13} />
                        </button>
                      </div>
                      <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-white/10">
                        <div className={`h-full rounded-full transition-[width] duration-300 ease-linear ${r.paused ? "bg-amber-400" : "bg-indigo-500"}`} style={{ width: `${p.percent}%` }} />
                      </div>
                      <div className="mt-1 flex justify-between text-xs text-gray-400" data-testid="queue-progress">
                        <span>{Math.round(p.percent)}% · {sizeLabel(r.served)} / {sizeLabel(r.total_size)}</span>
                        <span>{r.paused ? "Paused" : p.secondsLeft === null ? "starting…" : `~${p.secondsLeft}s left`}</span>
                      </div>
                    </li>
                  );
                })}
              </ul>
              <p className="mt-3 text-xs text-gray-500">Keep Harborlume running while it sends - minimizing to the tray is fine. Use the controls above to pause, resume, reorder, or cancel any transfer.</p>
            </div>
          )}

          <div className="glass rounded-2xl p-5">
            <h3 className="mb-3 font-semibold text-white">How It Works</h3>
            <ol className="flex flex-col gap-2.5 text-sm text-gray-300">
              {["Add the files or folders you want to send to your iPhone", "Make sure your iPhone is online and both devices are on the same network", "Press Start Transfer - files arrive in Harborlume, with photos & videos optionally saved to Photos"].map((s, i) => (
                <li key={s} className="flex gap-3">
                  <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-indigo-500/20 text-xs font-semibold text-indigo-300">{i + 1}</span>
                  {s}
                </li>
              ))}
            </ol>
          </div>
        </div>
      </div>
    </div>
  );
}
