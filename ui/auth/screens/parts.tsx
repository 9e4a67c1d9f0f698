// Pieces the sign-in cards share: the card frame, fields, the password
// checklist, the notice and error boxes and the Apple button.

import { motion } from "motion/react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AUTH_ERROR_EVENT } from "../../app/flags";
import { AppleLogo, CheckCircleIcon, CircleIcon, EyeIcon, EyeOffIcon } from "../../views/icons";
import { passwordChecklist } from "../rules";

export function CardHead({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div className="hl-card-head mb-6 flex flex-col items-center text-center">
      <img src="/hl.png" alt="" draggable={false} className="mb-4 h-14 w-14 rounded-2xl" />
      <h1 className="text-2xl font-bold text-white">{title}</h1>
      <p className="mt-1 text-sm text-gray-400">{subtitle}</p>
    </div>
  );
}

export function Field({ label, hint, children }: { label: ReactNode; hint?: string; children: ReactNode }) {
  return (
    <label className="block">
      <span className="mb-1.5 block text-sm font-medium text-gray-300">{label}</span>
      {children}
      {hint && <span className="mt-1 block text-xs text-gray-400">{hint}</span>}
    </label>
  );
}

export const inputClass =
  "w-full rounded-xl border border-white/10 bg-white/5 px-4 py-3 text-white placeholder-gray-500 outline-none transition focus:border-indigo-400/60 focus:bg-white/[0.07]";

export function PasswordInput(props: {
  value: string;
  onChange: (v: string) => void;
  placeholder: string;
  shown: boolean;
  onToggle?: () => void;
  name?: string;
  autoComplete?: string;
}) {
  return (
    <div className="relative">
      <input
        type={props.shown ? "text" : "password"}
        required
        name={props.name}
        autoComplete={props.autoComplete}
        value={props.value}
        placeholder={props.placeholder}
        onChange={(e) => props.onChange(e.target.value)}
        className={`${inputClass} pr-12`}
      />
      {props.onToggle && (
        <button
          type="button"
          onClick={props.onToggle}
          aria-label={props.shown ? "Hide password" : "Show password"}
          className="absolute right-3 top-1/2 -translate-y-1/2 rounded-md p-1 text-gray-400 hover:text-white"
        >
          {props.shown ? <EyeOffIcon size={18} /> : <EyeIcon size={18} />}
        </button>
      )}
    </div>
  );
}

export function Checklist({ password, confirm }: { password: string; confirm?: string }) {
  const items = useMemo(() => passwordChecklist(password, confirm), [password, confirm]);
  return (
    <ul className="space-y-1 text-xs" aria-label="Password checklist">
      {items.map((i) => (
        <li key={i.label} className={`flex items-center gap-2 ${i.met ? "text-green-400" : "text-gray-400"}`} data-met={i.met}>
          {i.met ? <CheckCircleIcon size={14} className="fill-green-500/20" /> : <CircleIcon size={14} />}
          {i.label}
        </li>
      ))}
    </ul>
  );
}

/** The red error box; it shakes each time `shakeKey` changes. */
export function ErrorBox({ text, shakeKey }: { text: string; shakeKey?: number }) {
  return (
    <motion.div
      key={shakeKey}
      role="alert"
      initial={{ x: 0 }}
      animate={{ x: [0, -8, 8, -6, 6, 0] }}
      transition={{ duration: 0.4 }}
      className="mb-4 rounded-xl border border-red-500/30 bg-red-500/10 px-4 py-3 text-sm text-red-300"
    >
      {text}
    </motion.div>
  );
}

export function NoticeBox({ text }: { text: string }) {
  return <div role="status" className="mb-4 rounded-xl border border-indigo-500/30 bg-indigo-500/10 px-4 py-3 text-sm text-indigo-200">{text}</div>;
}

export function PrimaryButton({ children, disabled }: { children: ReactNode; disabled?: boolean }) {
  return (
    <button
      type="submit"
      disabled={disabled}
      className="w-full rounded-xl bg-gradient-to-r from-indigo-500 to-violet-600 px-4 py-3 font-semibold text-white shadow-lg shadow-indigo-500/20 transition hover:brightness-110 disabled:opacity-60"
    >
      {children}
    </button>
  );
}

export function OrDivider() {
  return (
    <div className="my-5 flex items-center gap-3 text-xs uppercase tracking-wider text-gray-400">
      <div className="h-px flex-1 bg-white/10" />
      or
      <div className="h-px flex-1 bg-white/10" />
    </div>
  );
}

export function AppleButton({ label, disabled, onClick }: { label: string; disabled?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className="hl-keep-dark flex h-[50px] w-full items-center justify-center gap-2 rounded-xl bg-black text-white active:opacity-75 disabled:opacity-60"
      style={{ fontFamily: "-apple-system, BlinkMacSystemFont, 'SF Pro Text', 'Segoe UI', Inter, 'DejaVu Sans', system-ui, sans-serif" }}
    >
      <AppleLogo />
      <span className="text-[19px] font-semibold">{label}</span>
    </button>
  );
}

export function LinkButton({ children, onClick }: { children: ReactNode; onClick: () => void }) {
  return (
    <button type="button" onClick={onClick} className="font-medium text-indigo-400 hover:text-indigo-300">
      {children}
    </button>
  );
}

/** Detail texts of the page's hl:auth-error events. */
export function useAuthErrorEvent(onError: (message: string) => void): void {
  useEffect(() => {
    const on = (e: Event) => onError(String((e as CustomEvent).detail ?? ""));
    window.addEventListener(AUTH_ERROR_EVENT, on);
    return () => window.removeEventListener(AUTH_ERROR_EVENT, on);
  }, [onError]);
}

/** A whole-second count-down: `start(n)` begins it, `left` is what remains. */
export function useCountdown(onZero?: () => void): { left: number; start: (n: number) => void; stop: () => void } {
  const [left, setLeft] = useState(0);
  const [tick, setTick] = useState(0);
  const end = useRef(0);
  useEffect(() => {
    if (left <= 0) return;
    // Counted against the clock rather than by ticks, so that timers held
    // back (a window in the background) do not stretch the wait.
    const untilNext = end.current - Date.now() - (left - 1) * 1000;
    const t = setTimeout(() => {
      const next = Math.max(0, Math.ceil((end.current - Date.now()) / 1000));
      if (next <= 0) onZero?.();
      setLeft(next);
      setTick((n) => n + 1);
    }, Math.max(0, Math.min(1000, untilNext)));
    return () => clearTimeout(t);
  }, [left, tick, onZero]);
  const start = useCallback((n: number) => {
    end.current = Date.now() + n * 1000;
    setLeft(n);
  }, []);
  const stop = useCallback(() => {
    end.current = 0;
    setLeft(0);
  }, []);
  return { left, start, stop };
}
