import { motion } from "motion/react";
import { useCallback, useEffect, useState } from "react";
import { PAGE } from "../../config/page";
import { openUrl } from "../../shell";
import { ArrowLeftIcon, CheckIcon } from "../../views/icons";
import { backendErrorText, cleanUsernameInput, normaliseEmail, registerFormError, ruleErrorAfterEdit, signUpErrorText, signUpMetadata, type RegisterForm } from "../rules";
import { useAuthStore } from "../store";
import { AppleButton, CardHead, Checklist, ErrorBox, Field, inputClass, LinkButton, OrDivider, PasswordInput, PrimaryButton, useAuthErrorEvent } from "./parts";

const optional = (label: string) => (
  <>
    {label}
    <span className="text-gray-400">(optional)</span>
  </>
);

/** The register form's state and actions: the form rules, the sign-up and Apple. */
function useRegisterForm() {
  const signUp = useAuthStore((s) => s.signUp);
  const signInWithApple = useAuthStore((s) => s.signInWithApple);
  const [form, setForm] = useState<RegisterForm>({ firstName: "", lastName: "", username: "", email: "", password: "", confirm: "" });
  const [shown, setShown] = useState(false);
  const [shownConfirm, setShownConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [shake, setShake] = useState(0);
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [appleHint, setAppleHint] = useState(false);
  const put = (k: keyof RegisterForm) => (v: string) => setForm((f) => ({ ...f, [k]: v }));
  const showError = (t: string) => {
    setError(t);
    setShake((n) => n + 1);
  };
  // The form rule last shown goes once the field that broke it is mended.
  const [ruleShown, setRuleShown] = useState<string | null>(null);
  useEffect(() => {
    if (ruleShown === null || ruleErrorAfterEdit(ruleShown, form) !== null) return;
    setRuleShown(null);
    setError((e) => (e === ruleShown ? "" : e));
  }, [form, ruleShown]);

  useAuthErrorEvent(
    useCallback((m: string) => {
      setAppleHint(false);
      setError(m);
      setShake((n) => n + 1);
    }, []),
  );

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setError("");
    const rule = registerFormError(form);
    setRuleShown(rule);
    if (rule) {
      showError(rule);
      return;
    }
    setBusy(true);
    const email = normaliseEmail(form.email);
    try {
      await signUp(email, form.password, signUpMetadata(form));
      setSentTo(email);
    } catch (err) {
      showError(signUpErrorText(err as { code?: string; message?: string }));
    } finally {
      setBusy(false);
    }
  };

  const apple = async () => {
    setError("");
    try {
      await signInWithApple();
      setAppleHint(true);
    } catch (err) {
      showError(backendErrorText(err as { message?: string }, "Apple sign-in failed."));
    }
  };
  return { form, put, shown, setShown, shownConfirm, setShownConfirm, busy, error, shake, sentTo, appleHint, submit, apple };
}

/** What the card shows once the sign-up went out: where the verification link went. */
function SentScreen({ sentTo, onSignIn }: { sentTo: string; onSignIn: () => void }) {
  return (
    <div className="text-center">
      <motion.div
        initial={{ scale: 0 }}
        animate={{ scale: 1 }}
        transition={{ type: "spring", stiffness: 260, damping: 16 }}
        className="mx-auto mb-5 flex h-20 w-20 items-center justify-center rounded-full bg-green-500/15 text-green-400"
      >
        <CheckIcon size={44} strokeWidth={2.5} />
      </motion.div>
      <h1 className="text-2xl font-bold text-white">Check Your Email</h1>
      <p className="mt-3 text-sm text-gray-300">
        We've sent a verification link to <span className="text-indigo-400">{sentTo}</span>. Please check your inbox and click the link to verify your account.
      </p>
      <p className="mt-3 text-xs text-gray-400">Don't see it? Check your spam folder.</p>
      <button type="button" onClick={onSignIn} className="mt-6 inline-flex items-center gap-2 text-sm font-medium text-indigo-400 hover:text-indigo-300">
        <ArrowLeftIcon size={16} /> Back to Sign In
      </button>
    </div>
  );
}

export function RegisterCard({ onSignIn }: { onSignIn: () => void }) {
  const { form, put, shown, setShown, shownConfirm, setShownConfirm, busy, error, shake, sentTo, appleHint, submit, apple } = useRegisterForm();
  if (sentTo) return <SentScreen sentTo={sentTo} onSignIn={onSignIn} />;

  return (
    <div>
      <CardHead title="Create Account" subtitle="Join Harborlume and connect your devices" />
      {error && <ErrorBox text={error} shakeKey={shake} />}
      <form onSubmit={submit} className="space-y-4" noValidate>
        <div className="grid grid-cols-2 gap-3">
          <Field label={optional("First Name ")}>
            <input name="firstName" placeholder="John" value={form.firstName} onChange={(e) => put("firstName")(e.target.value)} className={inputClass} />
          </Field>
          <Field label={optional("Last Name ")}>
            <input name="lastName" placeholder="Doe" value={form.lastName} onChange={(e) => put("lastName")(e.target.value)} className={inputClass} />
          </Field>
        </div>
        <Field label="Username" hint="3-20 characters, letters, numbers, and underscores only">
          <input
            name="username"
            required
            maxLength={20}
            placeholder="johndoe"
            value={form.username}
            onChange={(e) => put("username")(cleanUsernameInput(e.target.value))}
            className={inputClass}
          />
        </Field>
        <Field label="Email">
          <input type="email" name="email" required placeholder="you@example.com" value={form.email} onChange={(e) => put("email")(e.target.value)} className={inputClass} />
        </Field>
        <Field label="Password">
          <PasswordInput name="password" autoComplete="new-password" value={form.password} onChange={put("password")} placeholder="At least 8 characters" shown={shown} onToggle={() => setShown((s) => !s)} />
        </Field>
        <Field label="Confirm Password">
          <PasswordInput name="confirm" autoComplete="new-password" value={form.confirm} onChange={put("confirm")} placeholder="Re-enter your password" shown={shownConfirm} onToggle={() => setShownConfirm((s) => !s)} />
        </Field>
        <Checklist password={form.password} confirm={form.confirm} />
        <PrimaryButton disabled={busy}>{busy ? "Creating account..." : "Create Account"}</PrimaryButton>
      </form>
      <OrDivider />
      <AppleButton label="Sign up with Apple" onClick={apple} />
      {appleHint && <p className="mt-2 text-center text-xs text-gray-400">Finish with Apple in your browser, Harborlume opens back up by itself.</p>}
      <p className="mt-5 text-center text-xs text-gray-400">
        By creating an account, you confirm you're 13 or older and agree to the{" "}
        <LinkButton onClick={() => void openUrl(`${PAGE.siteUrl}/terms`).catch(() => undefined)}>Terms</LinkButton> and{" "}
        <LinkButton onClick={() => void openUrl(`${PAGE.siteUrl}/privacy`).catch(() => undefined)}>Privacy Policy</LinkButton>.
      </p>
      <p className="mt-4 text-center text-sm text-gray-400">
        Already have an account? <LinkButton onClick={onSignIn}>Sign in</LinkButton>
      </p>
    </div>
  );
}
