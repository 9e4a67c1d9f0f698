// The password part of the account panel: a first password for an account
// made without one, or a change proved by the current password and, when the
// service asks, a mailed code.

import { useState } from "react";
import { checkPassword, supabase } from "../../auth/client";
import { passwordChecklist, passwordErrorText } from "../../auth/rules";
import * as G from "../glyphs";
import { needsReauth, passwordFormError } from "./profileRules";

type PwStatus = "idle" | "saving" | "error" | "done";

interface Props {
  email: string;
  passwordLess: boolean;
  isApple: boolean;
  onBack(): void;
  onFirstPassword(): void;
}

/** The password form's state and its save: the current password checked first, a mailed code asked when the service wants one. */
function usePasswordChange({ email, passwordLess, onBack, onFirstPassword }: Omit<Props, "isApple">) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [status, setStatus] = useState<PwStatus>("idle");
  const [msg, setMsg] = useState<string | null>(null);
  const [codeAsked, setCodeAsked] = useState(false);
  const [code, setCode] = useState("");
  const hasPassword = !passwordLess;

  // A call that throws (the client's lock, the secure store) ends the save
  // with the error shown, never on "Saving..." for good.
  const settled = (run: () => Promise<void>) => async () => {
    try {
      await run();
    } catch (e) {
      setStatus("error");
      setMsg(passwordErrorText(e as { code?: string; message?: string }));
    }
  };

  const requestCode = async () => {
    const { error } = await supabase.auth.reauthenticate();
    if (error) {
      setStatus("error");
      setMsg(passwordErrorText(error));
      return;
    }
    setCodeAsked(true);
    setStatus("idle");
    setMsg(`To keep your account safe, we emailed a 6-digit code to ${email}. Enter it below and save again. It can take a minute to arrive.`);
  };

  const save = settled(async () => {
    const wrong = passwordFormError({ email, hasPassword, current, next, confirm });
    if (wrong) {
      setStatus("error");
      setMsg(wrong);
      return;
    }
    setStatus("saving");
    setMsg(null);
    if (hasPassword) {
      const error = await checkPassword(email, current);
      if (error) {
        setStatus("error");
        setMsg("Current password is incorrect.");
        return;
      }
    }
    const { error } = await supabase.auth.updateUser(codeAsked ? { password: next, nonce: code.trim() } : { password: next });
    if (error) {
      if (needsReauth(error as { code?: string }) && !codeAsked) {
        await requestCode();
        return;
      }
      setStatus("error");
      setMsg(passwordErrorText(error));
      return;
    }
    setStatus("done");
    setCodeAsked(false);
    setCode("");
    setCurrent("");
    setNext("");
    setConfirm("");
    setMsg(passwordLess ? `Password set. You can now also sign in with ${email} and this password.` : "Password updated.");
    if (passwordLess) onFirstPassword();
    setTimeout(() => {
      setStatus("idle");
      setMsg(null);
      onBack();
    }, passwordLess ? 3_200 : 1_400);
  });

  const disabled = status === "saving" || (hasPassword && current === "") || next === "" || confirm === "" || (codeAsked && code.trim().length < 6);
  return { current, setCurrent, next, setNext, confirm, setConfirm, status, msg, codeAsked, code, setCode, hasPassword, disabled, save, resend: settled(requestCode) };
}

export function PasswordView(props: Props) {
  const { email, passwordLess, isApple, onBack } = props;
  const { current, setCurrent, next, setNext, confirm, setConfirm, status, msg, codeAsked, code, setCode, hasPassword, disabled, save, resend } = usePasswordChange(props);
  const input = "w-full rounded-xl border border-white/10 bg-white/5 px-3 py-2 text-sm text-white outline-none focus:border-[rgb(var(--hl-accent-rgb))]";
  return (
    <div data-testid="password-view">
      <div className="mb-4 flex items-center gap-2">
        <button type="button" aria-label="Back" onClick={onBack} className="rounded-lg p-1 text-gray-300 hover:bg-white/10"><G.ArrowLeft size={18} /></button>
        <h2 className="text-xl font-bold text-white">{passwordLess ? "Set password" : "Change password"}</h2>
      </div>
      <div className="mb-4 rounded-xl border border-white/10 bg-white/5 p-3 text-sm text-gray-300">
        {passwordLess ? (
          <>
            <p>{isApple ? "You signed in with Apple, so" : "You signed in with a magic link, so"} this account doesn't have a password yet. Set one to also sign in with your email and password.</p>
            <p className="mt-1 text-gray-400">Your sign-in email: {email}</p>
          </>
        ) : (
          <p>For your security, confirm your current password before setting a new one.</p>
        )}
      </div>
      <div className="space-y-2">
        {hasPassword && (
          <label className="block">
            <span className="mb-1 block text-xs text-gray-400">Current password</span>
            <input type="password" autoFocus aria-label="Current password" placeholder="Current password" value={current} onChange={(e) => setCurrent(e.target.value)} className={input} />
          </label>
        )}
        <label className="block">
          <span className="mb-1 block text-xs text-gray-400">New password</span>
          <input type="password" autoFocus={!hasPassword} aria-label="New password" placeholder="At least 8 characters" value={next} onChange={(e) => setNext(e.target.value)} className={input} />
        </label>
        <input type="password" aria-label="Confirm new password" placeholder="Confirm new password" value={confirm} onChange={(e) => setConfirm(e.target.value)} className={input} />
        <ul className="text-xs">
          {passwordChecklist(next, confirm).map((c) => (
            <li key={c.label} className={`flex items-center gap-1.5 ${c.met ? "text-green-400" : "text-gray-400"}`}>{c.met ? <G.Check size={12} /> : <span className="inline-block h-3 w-3" />} {c.label}</li>
          ))}
        </ul>
        {codeAsked && (
          <label className="block">
            <span className="mb-1 block text-xs text-gray-400">Code from the email</span>
            <input inputMode="numeric" aria-label="Code from the email" placeholder="6-digit code" value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 10))} className={input} />
            <button type="button" onClick={() => void resend()} className="mt-1 text-xs text-[rgb(var(--hl-accent-rgb))] hover:underline">Didn't get it? Send a new code</button>
          </label>
        )}
      </div>
      {msg && <p className={`mt-3 text-sm ${status === "error" ? "text-red-400" : "text-green-400"}`} data-testid="password-message">{msg}</p>}
      <button type="button" disabled={disabled} onClick={() => void save()} className="mt-4 w-full rounded-xl bg-[rgb(var(--hl-accent-rgb))] py-2.5 text-sm font-semibold text-white disabled:opacity-50">
        {status === "saving" ? "Saving..." : status === "done" ? "Saved" : passwordLess ? "Set password" : "Update password"}
      </button>
    </div>
  );
}
