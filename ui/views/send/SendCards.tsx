// The Send Files view's cards: the drop card with the pickers, the staging
// list, the result of the last send, the target phone, the outgoing queue
// and the three steps.

import { sizeLabel } from "../activity";
import { ArrowDownIcon, ArrowUpIcon, CheckCircleIcon, CloseIcon, FileIcon, FolderIcon, InfoIcon, PauseIcon, PhoneIcon, PlayIcon, SendIcon, SpinnerIcon, XCircleIcon } from "../icons";
import { entryName, progress, type OutgoingRow } from "./queue";
import type { QueueControls, SendResult } from "./useSendQueue";

const OFFLINE_TIP = "Your iPhone is offline";
const iconBtn = "rounded-md p-1.5 text-gray-400 hover:bg-white/10 hover:text-white disabled:opacity-30 disabled:hover:bg-transparent";

export function ResultCard({ result }: { result: SendResult }) {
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

export function DropCard({ highlight, isConnected, onPick }: { highlight: boolean; isConnected: boolean; onPick(folder: boolean): void }) {
  return (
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
        <button type="button" disabled={!isConnected} title={!isConnected ? OFFLINE_TIP : undefined} onClick={() => onPick(false)} className="rounded-xl bg-indigo-600 px-4 py-2 text-sm font-medium text-white hover:bg-indigo-500 disabled:opacity-50">
          Choose Files
        </button>
        <button type="button" disabled={!isConnected} title={!isConnected ? OFFLINE_TIP : undefined} onClick={() => onPick(true)} className="rounded-xl border border-white/10 bg-white/5 px-4 py-2 text-sm font-medium text-gray-200 hover:bg-white/10 disabled:opacity-50">
          Add a Folder
        </button>
      </div>
      <p className="mt-3 text-xs text-gray-400">Any file, any size</p>
    </div>
  );
}

interface StagingProps {
  staged: string[];
  isConnected: boolean;
  sending: boolean;
  onClear(): void;
  onMove(i: number, dir: -1 | 1): void;
  onRemove(path: string): void;
  onStart(): void;
}

export function StagingCard({ staged, isConnected, sending, onClear, onMove, onRemove, onStart }: StagingProps) {
  return (
    <div className="glass rounded-2xl p-5" data-testid="staging-card">
      <div className="mb-3 flex items-center justify-between">
        <h3 className="font-semibold text-white">Ready to send · {staged.length}</h3>
        <button type="button" onClick={onClear} className="rounded-lg px-2 py-1 text-xs text-gray-400 hover:bg-white/10 hover:text-white">Clear</button>
      </div>
      <ul className="flex max-h-56 flex-col gap-1 overflow-y-auto">
        {staged.map((p, i) => (
          <li key={p} className="flex items-center gap-2 rounded-lg bg-white/5 px-3 py-2 text-sm">
            <FileIcon size={15} className="text-gray-400" />
            <span className="min-w-0 flex-1 truncate text-gray-200" title={p}>{entryName(p)}</span>
            <button type="button" title="Send earlier" disabled={i === 0} onClick={() => onMove(i, -1)} className={iconBtn}><ArrowUpIcon size={14} /></button>
            <button type="button" title="Send later" disabled={i === staged.length - 1} onClick={() => onMove(i, 1)} className={iconBtn}><ArrowDownIcon size={14} /></button>
            <button type="button" title="Remove" onClick={() => onRemove(p)} className={iconBtn}><CloseIcon size={14} /></button>
          </li>
        ))}
      </ul>
      <button type="button" disabled={!isConnected || sending} onClick={onStart} className="mt-4 flex w-full items-center justify-center gap-2 rounded-xl bg-indigo-600 py-2.5 text-sm font-semibold text-white hover:bg-indigo-500 disabled:opacity-50">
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
      <p className="mt-2 text-center text-xs text-gray-400">They send in this order - reorder with the arrows.</p>
    </div>
  );
}

export function TargetDeviceCard({ phone, isPaired, isConnected }: { phone: string; isPaired: boolean; isConnected: boolean }) {
  const dot = isConnected ? "bg-green-400 shadow-[0_0_8px_rgba(74,222,128,.7)]" : isPaired ? "bg-red-400" : "bg-gray-500";
  return (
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
  );
}

function QueueRow({ r, i, last, speed, onMove, onPaused, onCancel }: QueueControls & { r: OutgoingRow; i: number; last: boolean; speed: number }) {
  const p = progress(r, speed);
  return (
    <li className={`rounded-xl bg-white/5 p-3 ${r.paused ? "opacity-60" : ""}`} data-transfer={r.transfer_id}>
      <div className="flex items-center gap-2 text-sm">
        <span className="min-w-0 flex-1 truncate text-gray-100">{r.filename}</span>
        {r.folder_name && <span className="flex items-center gap-1 rounded bg-white/10 px-1.5 text-[11px] text-gray-300"><FolderIcon size={11} /> {r.folder_name}</span>}
        {r.paused && <span className="rounded bg-amber-500/20 px-1.5 text-[11px] text-amber-300">Paused</span>}
        <button type="button" title="Send earlier" disabled={i === 0} onClick={() => onMove(i, -1)} className={iconBtn}><ArrowUpIcon size={13} /></button>
        <button type="button" title="Send later" disabled={last} onClick={() => onMove(i, 1)} className={iconBtn}><ArrowDownIcon size={13} /></button>
        {r.paused ? (
          <button type="button" title="Resume" onClick={() => onPaused(r.transfer_id, false)} className={iconBtn}><PlayIcon size={13} /></button>
        ) : (
          <button type="button" title="Pause" onClick={() => onPaused(r.transfer_id, true)} className={iconBtn}><PauseIcon size={13} /></button>
        )}
        <button type="button" title="Cancel" onClick={() => onCancel(r.transfer_id)} className={iconBtn}>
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
}

export function QueueCard({ rows, speed, ...controls }: QueueControls & { rows: OutgoingRow[]; speed: number }) {
  return (
    <div className="glass rounded-2xl p-5" data-testid="queue-card">
      <div className="mb-3 flex items-center justify-between">
        <h3 className="font-semibold text-white">Sending to iPhone</h3>
        <span className="font-mono text-xs text-gray-400">{sizeLabel(speed)}/s</span>
      </div>
      <ul className="flex flex-col gap-3">
        {rows.map((r, i) => (
          <QueueRow key={r.transfer_id} r={r} i={i} last={i === rows.length - 1} speed={speed} {...controls} />
        ))}
      </ul>
      <p className="mt-3 text-xs text-gray-400">Keep Harborlume running while it sends - minimizing to the tray is fine. Use the controls above to pause, resume, reorder, or cancel any transfer.</p>
    </div>
  );
}

const STEPS = ["Add the files or folders you want to send to your iPhone", "Make sure your iPhone is online and both devices are on the same network", "Press Start Transfer - files arrive in Harborlume, with photos & videos optionally saved to Photos"];

export function HowItWorks() {
  return (
    <div className="glass rounded-2xl p-5">
      <h3 className="mb-3 font-semibold text-white">How It Works</h3>
      <ol className="flex flex-col gap-2.5 text-sm text-gray-300">
        {STEPS.map((s, i) => (
          <li key={s} className="flex gap-3">
            <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-indigo-500/20 text-xs font-semibold text-indigo-300">{i + 1}</span>
            {s}
          </li>
        ))}
      </ol>
    </div>
  );
}
