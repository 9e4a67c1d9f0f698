// The History view: totals, filters and a search over the account's transfer
// rows, with actions on received files, single-row removal and clearing.

import { useEffect, useMemo, useRef, useState } from "react";
import { supabase } from "../../auth/client";
import { invoke } from "../../shell";
import { usePcName, usePhoneName } from "../../stores/connection";
import { useHistoryStore, type HistoryRow } from "../../stores/history";
import { useSettingsStore } from "../../stores/settings";
import { ClearDialog } from "../shared/ConfirmDialog";
import { TrashIcon } from "../icons";
import { FilterBar, HistoryList, Totals, type RowActions } from "./HistoryParts";
import { groupRows, historyTotals, passesFilters, type StatusFilter, type TypeFilter } from "./list";

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The actions on a received file's row: open, show, properties, and the rename in place. */
function useRowActions(setToast: (t: string) => void): RowActions {
  const [editing, setEditing] = useState<string | null>(null);
  const act = (cmd: string, filename: string | null) => {
    if (!filename) return;
    invoke(cmd, { filename }).catch((e) => setToast(messageOf(e)));
  };
  const editingRef = useRef<string | null>(null);
  const startEditing = (id: string | null) => {
    editingRef.current = id;
    setEditing(id);
  };
  const rename = async (row: HistoryRow, text: string) => {
    if (editingRef.current !== row.id) return;
    startEditing(null);
    const next = text.trim();
    if (!row.filename || !next || next === row.filename) return;
    let final: string;
    try {
      final = await invoke<string>("rename_received_file", { filename: row.filename, newName: next });
    } catch (e) {
      setToast(messageOf(e));
      return;
    }
    void supabase.from("transfer_history").update({ filename: final }).eq("id", row.id).then(() => undefined, () => undefined);
    useHistoryStore.getState().patchRow(row.id, { filename: final });
  };
  return { editing, startEditing, rename, act };
}

function clearHistory() {
  void useHistoryStore.getState().clearAll();
  try {
    localStorage.removeItem("hl_recent_cleared_at");
  } catch {
    /* ignored */
  }
}

export function HistoryView() {
  const rows = useHistoryStore((s) => s.rows);
  const map = useHistoryStore((s) => s.deviceMap);
  const loading = useHistoryStore((s) => s.loading);
  const clock24h = useSettingsStore((s) => s.clock_24h);
  const pc = usePcName();
  const phone = usePhoneName();
  const [type, setType] = useState<TypeFilter>("all");
  const [status, setStatus] = useState<StatusFilter>("all");
  const [query, setQuery] = useState("");
  const [toast, setToast] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);
  const actions = useRowActions(setToast);

  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(() => setToast(null), 4_000);
    return () => clearTimeout(t);
  }, [toast]);

  const totals = useMemo(() => historyTotals(rows, map), [rows, map]);
  const groups = useMemo(() => groupRows(rows.filter((r) => passesFilters(r, map, type, status, query))), [rows, map, type, status, query]);

  return (
    <div className="flex min-h-full flex-col gap-5 p-6" data-testid="history-view">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-bold text-white">Transfer History</h1>
        {rows.length > 0 && (
          <button type="button" onClick={() => setClearing(true)} className="flex items-center gap-2 rounded-xl border border-red-500/30 bg-red-500/10 px-3 py-2 text-sm text-red-300 hover:bg-red-500/20">
            <TrashIcon size={15} /> Clear History
          </button>
        )}
      </div>
      <Totals totals={totals} />
      <FilterBar query={query} setQuery={setQuery} type={type} setType={setType} status={status} setStatus={setStatus} />
      <HistoryList loading={loading} anyRows={rows.length > 0} groups={groups} map={map} pc={pc} phone={phone} clock24h={clock24h} {...actions} />
      {toast && <div className="hl-fade-in fixed bottom-6 left-1/2 z-[70] -translate-x-1/2 rounded-xl border border-red-500/30 bg-red-950/90 px-4 py-2.5 text-sm text-red-100 shadow-xl">{toast}</div>}
      {clearing && (
        <ClearDialog
          title="Clear History"
          text="This permanently deletes this PC's transfer history - on this PC and your iPhone. Another PC of your account keeps its own. This can't be undone."
          onCancel={() => setClearing(false)}
          onClear={() => {
            setClearing(false);
            clearHistory();
          }}
        />
      )}
    </div>
  );
}
