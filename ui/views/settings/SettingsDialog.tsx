// The settings dialog: the toggle rows of the settings store, then the
// sections other views provide. SECTIONS is the dialog's body in order: one
// entry per section; a section is added or replaced there and nowhere else.

import { useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { useMirroring } from "../../stores/ancs";
import { ThemePicker } from "../../styles/ThemePicker";
import { useSettingsStore } from "../../stores/settings";
import { CheckIcon, CloseIcon, SpinnerIcon } from "../icons";
import { EarlyAccessRow, VersionRow } from "../updates/UpdateViews";
import { AboutRows, DiagnosticsSection, ReceiveFolderCard } from "./NativeSections";
import { Dialog } from "../shared/Dialog";

type RowId = "minimize_to_tray" | "auto_start" | "auto_sync_clipboard" | "phone_showcase" | "clock_24h" | "use_system_locale" | "windows_toasts";

export const TOGGLE_ROWS: { id: RowId; label: string; description: string; recommended?: boolean; showcaseOnly?: boolean }[] = [
  { id: "minimize_to_tray", label: "Close to System Tray", description: "Closing (X) keeps Harborlume running in the tray instead of quitting", recommended: true },
  { id: "auto_start", label: "Auto Launch with Windows", description: "Automatically start the app when Windows boots up", recommended: true },
  { id: "auto_sync_clipboard", label: "Clipboard Sync", description: "Automatically syncs clipboard content between devices (text, images, links)" },
  {
    id: "phone_showcase",
    label: "iPhone Showcase",
    description: "Show your iPhone as an interactive lockscreen on the Devices tab, with live notifications and a slide-up screen-mirror reveal",
  },
  { id: "clock_24h", label: "24-Hour Clock", description: "Force the iPhone Showcase lockscreen clock to 24-hour time, overriding your system format", showcaseOnly: true },
  {
    id: "use_system_locale",
    label: "Use System Locale",
    description: "Show the lockscreen date and time in your Windows language and format instead of US English. The 24-Hour Clock toggle still controls the time.",
    showcaseOnly: true,
  },
  { id: "windows_toasts", label: "Windows Toasts", description: "Also pop a native Windows notification for each mirrored iPhone notification" },
];

function Switch({ on, disabled, onChange, label }: { on: boolean; disabled: boolean; onChange(v: boolean): void; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative h-6 w-11 shrink-0 rounded-full transition-colors disabled:opacity-50 ${on ? "bg-indigo-500" : "bg-white/15"}`}
    >
      <span className={`absolute left-0 top-0.5 h-5 w-5 rounded-full bg-white transition-transform ${on ? "translate-x-[22px]" : "translate-x-0.5"}`} />
    </button>
  );
}

function ToggleRows({ onSaved }: { onSaved(): void }) {
  const s = useSettingsStore();
  const mirroring = useMirroring();
  const [saving, setSaving] = useState<Set<RowId>>(new Set());
  const value = (id: RowId) => (id === "windows_toasts" ? mirroring.windowsToasts : s[id]);
  const change = async (id: RowId, v: boolean) => {
    setSaving((x) => new Set(x).add(id));
    try {
      const run: Record<RowId, (v: boolean) => Promise<void>> = {
        auto_start: s.toggleAutoStart,
        minimize_to_tray: s.toggleMinimizeToTray,
        auto_sync_clipboard: s.toggleClipboardSync,
        phone_showcase: s.togglePhoneShowcase,
        clock_24h: s.toggleClock24h,
        use_system_locale: s.toggleUseSystemLocale,
        windows_toasts: mirroring.setWindowsToasts,
      };
      await run[id](v);
      onSaved();
    } catch (e) {
      console.error(`Failed to update ${id}:`, e);
    } finally {
      setSaving((x) => {
        const n = new Set(x);
        n.delete(id);
        return n;
      });
    }
  };
  return (
    <div className="flex flex-col gap-2">
      {s.settingProblem && (
        <p role="alert" data-testid="setting-problem" className="rounded-xl border border-amber-500/30 bg-amber-500/10 px-4 py-3 text-sm text-amber-200">
          {s.settingProblem}
        </p>
      )}
      {TOGGLE_ROWS.filter((r) => !r.showcaseOnly || s.phone_showcase).map((r) => (
        <div key={r.id} className="flex items-center gap-4 rounded-xl border border-white/5 bg-white/[.03] px-4 py-3" data-setting={r.id}>
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2 text-sm font-medium text-white">
              {r.label}
              {r.recommended && <span className="rounded-full bg-indigo-500/20 px-2 py-0.5 text-[10px] font-semibold uppercase tracking-wide text-indigo-300">Recommended</span>}
            </div>
            <p className="mt-0.5 text-xs text-gray-400">{r.description}</p>
          </div>
          {saving.has(r.id) && <SpinnerIcon size={16} className="text-gray-400" />}
          <Switch label={r.label} on={value(r.id)} disabled={saving.has(r.id)} onChange={(v) => void change(r.id, v)} />
        </div>
      ))}
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section>
      <h3 className="mb-2 text-xs font-semibold uppercase tracking-wider text-gray-400">{title}</h3>
      {children}
    </section>
  );
}

function AppearanceSection() {
  return (
    <Section title="Appearance">
      <p className="mb-3 text-sm text-gray-400">Saved on your account, so it follows you to every PC.</p>
      <ThemePicker />
    </Section>
  );
}

function EarlyAccessSection() {
  return (
    <div className="border-t border-white/10 pt-2">
      <EarlyAccessRow />
    </div>
  );
}

function AboutSection() {
  return (
    <Section title="About">
      <VersionRow />
      <AboutRows />
    </Section>
  );
}

function DiagnosticsBlock() {
  return (
    <Section title="Diagnostics">
      <DiagnosticsSection />
    </Section>
  );
}

export interface SectionEntry {
  id: string;
  component: ComponentType<{ onSaved(): void }>;
}

export const SECTIONS: SectionEntry[] = [
  { id: "toggles", component: ToggleRows },
  { id: "receive-folder", component: ReceiveFolderCard },
  { id: "early-access", component: EarlyAccessSection },
  { id: "appearance", component: AppearanceSection },
  { id: "about", component: AboutSection },
  { id: "diagnostics", component: DiagnosticsBlock },
];

export function SettingsDialog({ onClose }: { onClose(): void }) {
  const loading = useSettingsStore((s) => s.loading);
  const [saved, setSaved] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const onSaved = () => {
    setSaved(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setSaved(false), 2_000);
  };
  // One dialog, loading or loaded: the focus it took stays in it as its body changes.
  return (
    <Dialog
      label="Settings"
      onClose={onClose}
      className={
        loading
          ? "glass flex items-center gap-3 rounded-2xl py-3 pl-6 pr-3 text-sm text-gray-200"
          : "glass flex max-h-[85vh] w-1/2 min-w-[480px] max-w-[672px] flex-col overflow-hidden rounded-2xl border border-white/10"
      }
      style={loading ? undefined : { background: "var(--hl-panel)" }}
    >
      {loading ? (
        <>
          <SpinnerIcon size={18} /> Loading Settings...
          <button type="button" aria-label="Close" onClick={onClose} className="ml-2 rounded-lg p-1.5 text-gray-400 hover:bg-white/10 hover:text-white">
            <CloseIcon size={16} />
          </button>
        </>
      ) : (
        <>
          <div className="flex items-center gap-3 border-b border-white/10 px-6 py-4">
            <h2 className="text-lg font-semibold text-white">Settings</h2>
            {saved && (
              <span className="hl-fade-in flex items-center gap-1 text-sm text-green-400" data-testid="settings-saved">
                <CheckIcon size={14} /> Saved
              </span>
            )}
            <button type="button" aria-label="Close" onClick={onClose} className="ml-auto rounded-lg p-1.5 text-gray-400 hover:bg-white/10 hover:text-white">
              <CloseIcon size={18} />
            </button>
          </div>
          <div className="flex flex-col gap-6 overflow-y-auto px-6 py-5">
            {SECTIONS.map(({ id, component: C }) => (
              <C key={id} onSaved={onSaved} />
            ))}
          </div>
          <div className="flex justify-end border-t border-white/10 px-6 py-3">
            <button type="button" onClick={onClose} className="rounded-xl bg-indigo-600 px-5 py-2 text-sm font-semibold text-white hover:bg-indigo-500">
              Done
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}
