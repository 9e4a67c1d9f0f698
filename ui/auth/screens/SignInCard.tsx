import { useCallback, useEffect, useState } from "react";
import { SparkleIcon } from "../../views/icons";
import { useShortWindow } from "../../views/shortWindow";
import { backendErrorText, normaliseEmail, signInErrorText, THROTTLE_START, throttleFailure, LOCKOUT_SECONDS, MAGIC_LINK_COOLDOWN_SECONDS, type Throttle } from "../rules";
import { useAuthStore } from "../store";
import { AppleButton, CardHead, ErrorBox, Field, inputClass, LinkButton, NoticeBox, OrDivider, PasswordInput, PrimaryButton, useAuthErrorEvent, useCountdown } from "./parts";

export const SIGNED_OUT_NOTICE_KEY = "hl_signed_out_notice";

function takeSignedOutNotice(): string {
  try {
    const v = sessionStorage.getItem(SIGNED_OUT_NOTICE_KEY) ?? "";
    sessionStorage.removeItem(SIGNED_OUT_NOTICE_KEY);
    return v;
  } catch {
    return "";
  }
}

/** Failed sign-ins counted towards a lockout, which counts down and then starts afresh. */
function useThrottle() {
  const [throttle, setThrottle] = useState<Throttle>(THROTTLE_START);
  const lock = useCountdown(useCallback(() => setThrottle(THROTTLE_START), []));
  const locked = lock.left > 0;
  useEffect(() => {
    // A throttle that ran out starts counting afresh.
    if (!locked && throttle.lockLeft > 0) setThrottle(THROTTLE_START);
  }, [locked, throttle.lockLeft]);
  /** Counts one failed sign-in; true when it starts the lockout. */
  const fail = () => {
    const { next, lockedNow } = throttleFailure(throttle);
    setThrottle(next);
    if (lockedNow) lock.start(LOCKOUT_SECONDS);
    return lockedNow;
  };
  return { lock, locked, fail };
}

/** The magic link: its notice once sent, and a cooldown before another; a new address forgets both. */
function useMagicLink(setError: (t: string) => void, showError: (t: string) => void) {
  const sendMagicLink = useAuthStore((s) => s.sendMagicLink);
  const [sending, setSending] = useState(false);
  const [notice, setNotice] = useState("");
  const cooldown = useCountdown();
  const sendLink = async (email: string) => {
    setError("");
    const address = normaliseEmail(email);
    if (!address) {
      showError("Please enter your email");
      return;
    }
    setSending(true);
    try {
      await sendMagicLink(address);
      setNotice("If this email has a Harborlume account, a sign-in link is on its way.");
      cooldown.start(MAGIC_LINK_COOLDOWN_SECONDS);
    } catch (err) {
      showError(backendErrorText(err as { message?: string }, "Could not send the magic link."));
    } finally {
      setSending(false);
    }
  };
  const forget = () => {
    cooldown.stop();
    setNotice("");
  };
  return { sending, notice, cooldown, sendLink, forget };
}

/**
 * The sign-in form's state and actions: the password sign-in with its
 * throttle and lockout, the magic link with its cooldown, and Apple.
 */
function useSignInForm() {
  const signIn = useAuthStore((s) => s.signIn);
  const signInWithApple = useAuthStore((s) => s.signInWithApple);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [shake, setShake] = useState(0);
  const [signedOutNotice] = useState(takeSignedOutNotice);
  const [appleHint, setAppleHint] = useState(false);
  const { lock, locked, fail } = useThrottle();

  const showError = (text: string) => {
    setError(text);
    setShake((n) => n + 1);
  };

  useAuthErrorEvent(
    useCallback((message: string) => {
      setAppleHint(false);
      setError(message);
      setShake((n) => n + 1);
    }, []),
  );

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setError("");
    if (locked) {
      showError(`Too many attempts. Please wait ${lock.left} seconds.`);
      return;
    }
    setBusy(true);
    try {
      await signIn(normaliseEmail(email), password);
    } catch (err) {
      if (fail()) {
        showError("Too many failed attempts. Please wait 30 seconds before trying again.");
      } else {
        showError(signInErrorText(err as { message?: string }));
      }
    } finally {
      setBusy(false);
    }
  };

  const { sending, notice, cooldown, sendLink, forget } = useMagicLink(setError, showError);
  const magicLink = () => sendLink(email);

  const apple = async () => {
    setError("");
    try {
      await signInWithApple();
      setAppleHint(true);
    } catch (err) {
      showError(backendErrorText(err as { message?: string }, "Apple sign-in failed."));
    }
  };

  const shownNotice = notice || signedOutNotice;
  const onEmail = (value: string) => {
    setEmail(value);
    forget();
  };
  return { email, onEmail, password, setPassword, shown, setShown, busy, error, shake, sending, shownNotice, appleHint, lock, cooldown, locked, submit, magicLink, apple };
}

export function SignInCard({ onRegister, onForgot }: { onRegister: () => void; onForgot: () => void }) {
  const { email, onEmail, password, setPassword, shown, setShown, busy, error, shake, sending, shownNotice, appleHint, lock, cooldown, locked, submit, magicLink, apple } = useSignInForm();
  // At a short window the line comes up under the heading, so it shows
  // without scrolling; it is placed there in the page, not only drawn there,
  // so Tab reaches it where it is seen.
  const short = useShortWindow();
  const signUpLine = (
    <p className={`hl-signup-line text-center text-sm text-gray-400 ${short ? "-mt-1 mb-4" : "mt-6"}`}>
      Don't have an account? <LinkButton onClick={onRegister}>Sign up</LinkButton>
    </p>
  );
  return (
    <div className="hl-signin flex flex-col">
      <CardHead title="Welcome Back" subtitle="Sign in to your Harborlume account" />
      {short && signUpLine}
      {error ? <ErrorBox text={error} shakeKey={shake} /> : shownNotice ? <NoticeBox text={shownNotice} /> : null}
      <form onSubmit={submit} className="space-y-4" noValidate={false}>
        <Field label="Email">
          <input
            type="email"
            required
            name="email"
            autoComplete="email"
            placeholder="you@example.com"
            value={email}
            onChange={(e) => onEmail(e.target.value)}
            className={inputClass}
          />
        </Field>
        <Field label="Password">
          <PasswordInput value={password} onChange={setPassword} placeholder="Enter your password" shown={shown} onToggle={() => setShown((s) => !s)} name="password" autoComplete="current-password" />
        </Field>
        <div className="flex justify-end text-sm">
          <LinkButton onClick={onForgot}>Forgot password?</LinkButton>
        </div>
        <PrimaryButton disabled={busy || locked}>{locked ? `Wait ${lock.left}s` : busy ? "Signing in..." : "Sign In"}</PrimaryButton>
      </form>
      <OrDivider />
      <button
        type="button"
        onClick={magicLink}
        disabled={sending || cooldown.left > 0}
        className="flex w-full items-center justify-center gap-2 rounded-xl border border-white/10 bg-white/5 px-4 py-3 text-sm font-medium text-gray-200 hover:bg-white/10 disabled:opacity-60"
      >
        <SparkleIcon size={16} className="text-indigo-300" />
        {sending ? "Sending..." : cooldown.left > 0 ? `Check your email - resend in ${cooldown.left}s` : "Email me a magic link"}
      </button>
      <div className="mt-3">
        <AppleButton label="Sign in with Apple" onClick={apple} />
        {appleHint && <p className="mt-2 text-center text-xs text-gray-400">Finish signing in with Apple in your browser, Harborlume opens back up by itself.</p>}
      </div>
      {!short && signUpLine}
    </div>
  );
}
