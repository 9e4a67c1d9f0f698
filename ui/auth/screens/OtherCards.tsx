// The forgot-password card, the new-password card and the e-mail-confirmed dialog.

import { useState } from "react";
import { usePageFlags } from "../../app/flags";
import { ArrowLeftIcon, CheckIcon, MailCheckIcon } from "../../views/icons";
import { Dialog } from "../../views/shared/Dialog";
import { supabase } from "../client";
import { useAuthStore } from "../store";
import { recordPendingEmail } from "../pending";
import { backendErrorText, normaliseEmail, passwordErrorText, passwordTooShort } from "../rules";
import { CardHead, Checklist, ErrorBox, Field, inputClass, PasswordInput, PrimaryButton } from "./parts";

export function ForgotCard({ onBack }: { onBack: () => void }) {
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [sent, setSent] = useState(false);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setError("");
    const address = normaliseEmail(email);
    recordPendingEmail(address);
    setBusy(true);
    try {
      const { error: err } = await supabase.auth.resetPasswordForEmail(address, { redirectTo: "harborlume://reset-password" });
      if (err && (err as { code?: string }).code !== "over_email_send_rate_limit") setError(backendErrorText(err, "Could not send the reset link. Please try again."));
      else setSent(true);
    } catch (err) {
      setError(backendErrorText(err as { message?: string }, "Could not send the reset link. Please try again."));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div>
      <CardHead title="Reset password" subtitle={sent ? "Check your email for the reset link." : "Enter your email and we'll send you a reset link."} />
      {error && <ErrorBox text={error} />}
      {sent ? (
        <div className="text-center">
          <MailCheckIcon size={48} className="mx-auto mb-4 text-green-400" />
          <p className="mb-6 text-sm text-gray-300">If this email has a Harborlume account, a reset link is on its way. Open it on this PC to set a new password.</p>
          <button type="button" onClick={onBack} className="w-full rounded-xl border border-white/10 bg-white/5 px-4 py-3 text-sm font-medium text-gray-200 hover:bg-white/10">
            Back to sign in
          </button>
        </div>
      ) : (
        <form onSubmit={submit} className="space-y-4">
          <Field label="Email">
            <input type="email" name="email" required placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} className={inputClass} />
          </Field>
          <PrimaryButton disabled={busy}>{busy ? "Sending..." : "Send reset link"}</PrimaryButton>
        </form>
      )}
      <div className="mt-6 text-center">
        <button type="button" onClick={onBack} className="inline-flex items-center gap-2 text-sm font-medium text-indigo-400 hover:text-indigo-300">
          <ArrowLeftIcon size={16} /> Back to sign in
        </button>
      </div>
    </div>
  );
}

export function NewPasswordCard({ onDone, onCancel }: { onDone: () => void; onCancel: () => void }) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [leaving, setLeaving] = useState(false);
  const signOutProblem = useAuthStore((s) => s.signOutProblem);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setError("");
    const short = passwordTooShort(password);
    if (short) return setError(short);
    if (password !== confirm) return setError("Passwords do not match.");
    setBusy(true);
    try {
      const { error: err } = await supabase.auth.updateUser({ password });
      if (err) setError(passwordErrorText(err));
      else onDone();
    } catch (err) {
      setError(err ? passwordErrorText(err as { message?: string }) : "Could not update your password. Try the link again.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div>
      <CardHead title="Set a new password" subtitle="Choose a new password for your account." />
      {error && <ErrorBox text={error} />}
      <form onSubmit={submit} className="space-y-4">
        <Field label="New password">
          <PasswordInput name="new-password" autoComplete="new-password" value={password} onChange={setPassword} placeholder="Enter a new password" shown={shown} onToggle={() => setShown((s) => !s)} />
        </Field>
        <Field label="Confirm password">
          <PasswordInput name="confirm-password" autoComplete="new-password" value={confirm} onChange={setConfirm} placeholder="Re-enter the new password" shown={shown} />
        </Field>
        <Checklist password={password} confirm={confirm} />
        <PrimaryButton disabled={busy}>{busy ? "Updating..." : "Update password"}</PrimaryButton>
      </form>
      <div className="mt-6 text-center">
        <button
          type="button"
          disabled={leaving}
          className="text-sm font-medium text-gray-400 hover:text-white disabled:opacity-60"
          onClick={async () => {
            // Cancel signs the link's session out: it says so while that runs.
            setLeaving(true);
            try {
              await useAuthStore.getState().signOut();
            } finally {
              setLeaving(false);
            }
            onCancel();
          }}
        >
          {leaving ? "Signing Out..." : "Cancel"}
        </button>
        {leaving && signOutProblem && (
          <p className="mt-2 text-xs text-amber-200" role="status">
            {signOutProblem}
          </p>
        )}
      </div>
    </div>
  );
}

export function EmailConfirmedDialog() {
  const open = usePageFlags((s) => s.emailConfirmed);
  if (!open) return null;
  const close = () => usePageFlags.setState({ emailConfirmed: false });
  return (
    <Dialog label="Email confirmed!" onClose={close} className="w-full max-w-sm rounded-2xl border border-white/10 p-8 text-center backdrop-blur-xl" style={{ background: "var(--hl-panel)" }}>
      <div className="mx-auto mb-4 flex h-16 w-16 items-center justify-center rounded-full bg-green-500/15 text-green-400">
        <CheckIcon size={34} strokeWidth={2.5} />
      </div>
      <h2 className="text-xl font-bold text-white">Email confirmed!</h2>
      <p className="mt-2 text-sm text-gray-300">Your account is verified - you can sign in now.</p>
      <button
        type="button"
        autoFocus
        onClick={close}
        className="mt-6 w-full rounded-xl bg-gradient-to-r from-indigo-500 to-violet-600 px-4 py-3 font-semibold text-white"
      >
        Continue
      </button>
    </Dialog>
  );
}
