// The History view's parts: the totals, the bar with the search and the two
// filters, and the list of rows with a skeleton while it loads.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { isReceived, useHistoryStore, type HistoryRow } from "../../stores/history";
import { rowTitle, sizeLabel } from "../activity";
import { FileKindIcon } from "../FileKindIcon";
import { ArrowRightIcon, CheckCircleIcon, ClockIcon, ExternalIcon, FolderIcon, InfoIcon, MonitorIcon, PauseIcon, PencilIcon, PhoneIcon, SearchIcon, TrashIcon, XCircleIcon } from "../icons";
import { listKeys } from "../shared/listKeys";
import { groupRows, historyTotals, timeLabel, type StatusFilter, type TypeFilter } from "./list";

const TYPE_OPTIONS: [TypeFilter, string][] = [
  ["all", "All Transfers"],
  ["received", "Received (from iPhone)"],
  ["sent", "Sent (to iPhone)"],
  ["command", "Commands"],
];
const STATUS_OPTIONS: [StatusFilter, string][] = [
  ["all", "All Status"],
  ["successful", "Completed"],
  ["failed", "Failed"],
  ["running", "In progress"],
  ["paused", "Paused"],
];

/**
 * A filter: its button names the filter and shows the choice; the list
 * opens on a click or on Down, Up, Enter or Space, with the focus on the
 * current choice; arrows move among the choices, Escape closes it and gives
 * the focus back to the button, and so does a choice.
 */
function Dropdown<T extends string>({ value, options, onChange, label, align = "right" }: { value: T; options: [T, string][]; onChange(v: T): void; label: string; align?: "left" | "right" }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    if (!open) return;
    const out = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", out);
    return () => document.removeEventListener("mousedown", out);
  }, [open]);
  // Opened from the keyboard: the focus goes to the current choice.
  const [focusChoice, setFocusChoice] = useState(false);
  useEffect(() => {
    if (!open || !focusChoice) return;
    setFocusChoice(false);
    (list.current?.querySelector<HTMLElement>('[aria-selected="true"]') ?? list.current?.querySelector<HTMLElement>('[role="option"]'))?.focus();
  }, [open, focusChoice]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const moves = listKeys('[role="option"]');
  const listId = `hl-filter-${label.replace(/\W+/g, "-").toLowerCase()}`;
  return (
    <div
      ref={ref}
      className="relative"
      onBlur={(e) => {
        if (open && !ref.current?.contains(e.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <button
        ref={button}
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) {
            e.preventDefault();
            setOpen(true);
            setFocusChoice(true);
          }
        }}
        className="h-10 rounded-xl border border-white/10 bg-white/5 px-3 text-sm text-gray-200 hover:bg-white/10"
      >
        <span className="sr-only">{label}: </span>
        {options.find(([v]) => v === value)?.[1]}
      </button>
      {open && (
        <ul
          ref={list}
          id={listId}
          aria-label={label}
          className={`dropdown-menu absolute ${align === "left" ? "left-0" : "right-0"} z-20 mt-1 min-w-[200px] rounded-xl border border-white/10 p-1 shadow-xl backdrop-blur-xl`}
          style={{ background: "var(--hl-panel)" }}
          role="listbox"
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              close();
            } else moves(e);
          }}
        >
          {options.map(([v, l]) => (
            <li key={v} role="none">
              <button
                type="button"
                role="option"
                aria-selected={v === value}
                onClick={() => {
                  onChange(v);
                  close();
                }}
                className={`w-full rounded-lg px-3 py-2 text-left text-sm hover:bg-white/10 ${v === value ? "text-indigo-300" : "text-gray-200"}`}
              >
                {l}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Status({ status }: { status: string }) {
  const [Icon, text, tone] =
    status === "successful" ? [CheckCircleIcon, "Completed", "text-green-400"] : status === "failed" ? [XCircleIcon, "Failed", "text-red-400"] : status === "paused" ? [PauseIcon, "Paused", "text-slate-400"] : [ClockIcon, "In progress", "text-yellow-400"];
  return (
    <span className={`flex items-center gap-1.5 text-xs ${tone}`} data-status={status}>
      <Icon size={14} />
      <span className="hidden md:inline">{text}</span>
    </span>
  );
}

export function Totals({ totals }: { totals: ReturnType<typeof historyTotals> }) {
  const n = (x: number) => x.toLocaleString();
  return (
    <div className="grid grid-cols-2 gap-3 md:grid-cols-3 xl:grid-cols-5">
      {[
        ["Total Transfers", n(totals.all)],
        ["Files Sent", n(totals.sent)],
        ["Files Received", n(totals.received)],
        ["Failed", n(totals.failed)],
        ["Total Data", sizeLabel(totals.bytes)],
      ].map(([l, v]) => (
        <div key={l} className="glass rounded-2xl p-4" data-total={l}>
          <div className="text-xs text-gray-400">{l}</div>
          <div className="mt-1 text-xl font-bold text-white">{v}</div>
        </div>
      ))}
    </div>
  );
}

interface FilterBarProps {
  query: string;
  setQuery(q: string): void;
  type: TypeFilter;
  setType(t: TypeFilter): void;
  status: StatusFilter;
  setStatus(s: StatusFilter): void;
}

/** The search and the filters; in a narrow bar the search folds to a button and, open, takes the whole bar. */
export function FilterBar({ query, setQuery, type, setType, status, setStatus }: FilterBarProps) {
  const [narrowBar, setNarrowBar] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const bar = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setNarrowBar(el.clientWidth > 0 && el.clientWidth < 600));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const searchCollapsed = narrowBar && !searchOpen && query === "";
  return (
    <div ref={bar} className="flex items-center gap-3">
      {searchCollapsed ? (
        <button
          type="button"
          aria-label="Search files"
          onClick={() => {
            setSearchOpen(true);
            requestAnimationFrame(() => input.current?.focus());
          }}
          className="flex h-10 w-10 items-center justify-center rounded-xl border border-white/10 bg-white/5 text-gray-300"
        >
          <SearchIcon size={16} />
        </button>
      ) : (
        <div className="relative flex-1 transition-[width] duration-[280ms]" style={{ transitionTimingFunction: "cubic-bezier(.32,.72,0,1)" }}>
          <span className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-gray-400" aria-hidden="true">
            <SearchIcon size={16} />
          </span>
          <input
            ref={input}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onBlur={() => query === "" && setSearchOpen(false)}
            aria-label="Search files"
            placeholder="Search files..."
            className="h-10 w-full rounded-xl border border-white/10 bg-white/5 pl-9 pr-3 text-sm text-white placeholder:text-gray-500 focus:border-indigo-400/50 focus:outline-none"
          />
        </div>
      )}
      {!(narrowBar && searchOpen) && (
        <>
          <Dropdown<TypeFilter> label="Type filter" align="left" value={type} options={TYPE_OPTIONS} onChange={setType} />
          <Dropdown<StatusFilter> label="Status filter" value={status} options={STATUS_OPTIONS} onChange={setStatus} />
        </>
      )}
    </div>
  );
}

function Skeleton() {
  return (
    <div className="flex flex-col gap-2">
      {[0, 1, 2, 3, 4, 5].map((i) => (
        <div key={i} className="flex animate-pulse items-center gap-3 px-2 py-2">
          <div className="h-9 w-9 rounded-lg bg-white/10" />
          <div className="flex-1"><div className="h-3 w-1/3 rounded bg-white/10" /><div className="mt-2 h-2.5 w-1/5 rounded bg-white/5" /></div>
          <div className="h-3 w-16 rounded bg-white/10" />
        </div>
      ))}
    </div>
  );
}

function EmptyList({ anyRows }: { anyRows: boolean }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center py-12 text-center">
      <InfoIcon size={28} className="text-gray-600" />
      {!anyRows ? (
        <>
          <div className="mt-3 text-sm font-medium text-gray-300">No transfer history yet</div>
          <div className="text-xs text-gray-400">File transfers will appear here once you start sending or receiving files</div>
        </>
      ) : (
        <div className="mt-3 text-sm font-medium text-gray-300">No transfers match your filters</div>
      )}
    </div>
  );
}

/** What a row offers: the file actions, the rename in place and the removal. */
export interface RowActions {
  editing: string | null;
  startEditing(id: string | null): void;
  rename(row: HistoryRow, text: string): Promise<void>;
  act(cmd: string, filename: string | null): void;
}

interface RowProps extends RowActions {
  row: HistoryRow;
  count: number;
  map: Parameters<typeof isReceived>[1];
  pc: string;
  phone: string;
  clock24h: boolean;
}

const btn = "rounded-md p-1.5 text-gray-400 hover:bg-white/10 hover:text-white";

function HistoryItem({ row, count, map, pc, phone, clock24h, editing, startEditing, rename, act }: RowProps) {
  const received = isReceived(row, map);
  const canAct = received && row.type === "file_transfer" && row.status === "successful";
  const Pc = <span title={pc}><MonitorIcon size={13} /></span>;
  const Ph = <span title={phone}><PhoneIcon size={13} /></span>;
  return (
    <li className="group flex items-center gap-3 rounded-xl px-2 py-2.5 hover:bg-white/5" data-row-id={row.id} data-status={row.status}>
      <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-white/5 text-indigo-300">
        <FileKindIcon name={row.filename} command={row.type === "command"} size={17} />
      </span>
      <div className="min-w-0 flex-1">
        {/* In a narrow window the chips wrap below the name rather than squeeze it. */}
        <div className="flex flex-wrap items-center gap-x-2 gap-y-0.5">
          {editing === row.id ? (
            <input
              autoFocus
              defaultValue={row.filename ?? ""}
              aria-label="New name"
              onKeyDown={(e) => {
                if (e.key === "Enter") void rename(row, e.currentTarget.value);
                else if (e.key === "Escape") startEditing(null);
              }}
              onBlur={(e) => void rename(row, e.currentTarget.value)}
              className="rounded-md border border-indigo-400/40 bg-black/30 px-2 py-0.5 text-sm text-white focus:outline-none"
            />
          ) : (
            <span className="min-w-0 truncate text-sm font-medium text-white" title={rowTitle(row)} data-testid="history-name">{rowTitle(row)}</span>
          )}
          {count > 1 && <span className="rounded bg-white/10 px-1.5 text-[11px] text-gray-300">×{count}</span>}
          {row.folder_name && (
            <span className="flex max-w-[96px] shrink-0 items-center gap-1 rounded bg-white/10 px-1.5 text-[11px] text-gray-300" title={`From folder: ${row.folder_name}`} data-testid="folder-chip">
              <FolderIcon size={11} className="shrink-0" /> <span className="min-w-0 truncate">{row.folder_name}</span>
            </span>
          )}
          <span className="flex shrink-0 items-center gap-1 text-gray-400" data-direction={received ? "received" : "sent"}>
            {received ? Ph : Pc}
            <ArrowRightIcon size={11} />
            {received ? Pc : Ph}
          </span>
        </div>
        <div className="mt-0.5 text-xs text-gray-400">
          {row.type === "file_transfer" && `${sizeLabel(row.filesize_bytes)} • `}
          {timeLabel(row.timestamp, clock24h)}
        </div>
      </div>
      {canAct && (
        <div className="flex opacity-40 group-hover:opacity-100">
          <button type="button" title="Open" className={btn} onClick={() => act("open_received_file", row.filename)}><ExternalIcon size={14} /></button>
          <button type="button" title="Show in folder" className={btn} onClick={() => act("show_in_folder", row.filename)}><FolderIcon size={14} /></button>
          <button type="button" title="Properties" className={btn} onClick={() => act("file_properties", row.filename)}><InfoIcon size={14} /></button>
          <button type="button" title="Rename" className={btn} onClick={() => startEditing(row.id)}><PencilIcon size={14} /></button>
        </div>
      )}
      <Status status={row.status} />
      <button type="button" title="Remove from history" onClick={() => void useHistoryStore.getState().removeRow(row.id)} className="invisible rounded-md p-1.5 text-red-400 hover:bg-red-500/10 group-hover:visible">
        <TrashIcon size={14} />
      </button>
    </li>
  );
}

interface ListProps extends RowActions, Omit<RowProps, "row" | "count" | keyof RowActions> {
  loading: boolean;
  anyRows: boolean;
  groups: ReturnType<typeof groupRows>;
}

export function HistoryList({ loading, anyRows, groups, ...rest }: ListProps) {
  return (
    <section className="glass flex flex-1 flex-col rounded-2xl p-4">
      <h2 className="mb-3 px-2 font-semibold text-white">Transfer History</h2>
      {loading && !anyRows ? (
        <Skeleton />
      ) : groups.length === 0 ? (
        <EmptyList anyRows={anyRows} />
      ) : (
        <ul className="flex flex-col">
          {groups.map(({ row, count }) => (
            <HistoryItem key={row.id} row={row} count={count} {...rest} />
          ))}
        </ul>
      )}
    </section>
  );
}
