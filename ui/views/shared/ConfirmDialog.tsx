// A question with Cancel and one action, in the page's one dialog: Clear
// Activity, Clear History, Unpair Device, Forget iPhone and the link question
// are each one of these.

import type { ReactNode } from "react";
import { TrashIcon } from "../icons";
import { Dialog } from "./Dialog";

export interface ConfirmDialogProps {
  title: string;
  children: ReactNode;
  action: string;
  onCancel(): void;
  onConfirm(): void;
  /** Shown above the title; the bin when not given. */
  icon?: ReactNode;
  busy?: boolean;
  busyLabel?: string;
  cancelLabel?: string;
}

export function ConfirmDialog({ title, children, action, onCancel, onConfirm, icon, busy = false, busyLabel, cancelLabel = "Cancel" }: ConfirmDialogProps) {
  return (
    <Dialog label={title} onClose={onCancel} className="glass w-full max-w-md rounded-2xl p-6">
      <div className="mb-3 flex h-11 w-11 items-center justify-center rounded-full bg-red-500/15 text-red-400">{icon ?? <TrashIcon size={20} />}</div>
      <h3 className="text-lg font-semibold text-white">{title}</h3>
      <div className="mt-2 text-sm text-gray-300">{children}</div>
      <div className="mt-6 flex justify-end gap-3">
        <button type="button" onClick={onCancel} className="rounded-xl border border-white/10 bg-white/5 px-4 py-2 text-sm text-gray-200 hover:bg-white/10">
          {cancelLabel}
        </button>
        <button type="button" disabled={busy} onClick={onConfirm} className="rounded-xl bg-red-600 px-4 py-2 text-sm font-semibold text-white hover:bg-red-500 disabled:opacity-60">
          {busy ? (busyLabel ?? action) : action}
        </button>
      </div>
    </Dialog>
  );
}

/** Clear Activity and Clear History: the rows this PC shows, gone for good. */
export function ClearDialog({ title, text, onCancel, onClear }: { title: string; text: string; onCancel(): void; onClear(): void }) {
  return (
    <ConfirmDialog title={title} action="Clear" onCancel={onCancel} onConfirm={onClear}>
      <p>{text}</p>
    </ConfirmDialog>
  );
}
