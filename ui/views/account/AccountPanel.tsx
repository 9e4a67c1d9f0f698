// The account panel: the profile picture, full name and username, and the
// password (a first one, or a change proved by the current password and, when
// the service asks, a mailed code).

import { useEffect, useRef, useState } from "react";
import { checkPassword, supabase } from "../../auth/client";
import { backendErrorText, passwordChecklist, passwordErrorText } from "../../auth/rules";
import { useAuthStore } from "../../auth/store";
import * as G from "../glyphs";
import { MAX_PICTURE_BYTES, PFP_BUCKET, USERNAME_ERROR, USERNAME_RULE, needsReauth, objectOfUrl, passwordFormError, pictureExtension, pictureObjectName } from "./profileRules";
import { Dialog } from "../shared/Dialog";

type Msg = { type: "ok" | "error"; text: string } | null;
type PwStatus = "idle" | "saving" | "error" | "done";

function errMessage(e: unknown, fallback: string): string {
  const m = e && typeof e === "object" && "message" in e ? (e as { message: unknown }).message : undefined;
  return typeof m === "string" && m !== "" ? m : fallback;
}

function useHasPassword(userId: string | undefined): [boolean | null, (v: boolean) => void] {
  const user = useAuthStore((s) => s.user);
  const [v, setV] = useState<boolean | null>(null);
  useEffect(() => {
    if (!userId) return;
    let live = true;
    setV(null);
    void (async () => {
      let r: boolean;
      try {
        const { data, error } = await supabase.rpc("has_password");
        r = !error && typeof data === "boolean" ? data : (user?.identities ?? []).some((i) => i.provider === "email");
      } catch {
        r = (user?.identities ?? []).some((i) => i.provider === "email");
      }
      if (live) setV(r);
    })();
    return () => {
      live = false;
    };
    // The user object changes with every token refresh; the id is what counts.
  }, [userId]);
  return [v, setV];
}

export function AccountPanel({ open, onClose }: { open: boolean; onClose(): void }) {
  if (!open) return null;
  return (
    <Dialog label="Account" onClose={onClose} className="glass relative max-h-[90vh] w-full max-w-md overflow-y-auto rounded-2xl p-6">
      <PanelBody onClose={onClose} />
    </Dialog>
  );
}

function PanelBody({ onClose }: { onClose(): void }) {
  const user = useAuthStore((s) => s.user);
  const profile = useAuthStore((s) => s.profile);
  const fetchProfile = useAuthStore((s) => s.fetchProfile);
  const [view, setView] = useState<"main" | "password">("main");
  const [hasPw, setHasPw] = useHasPassword(user?.id);

  const [busy, setBusy] = useState(false);
  const [picMsg, setPicMsg] = useState<Msg>(null);
  const [imgFailed, setImgFailed] = useState(false);
  const picture = profile?.profile_picture ?? null;
  useEffect(() => setImgFailed(false), [picture]);
  const fileRef = useRef<HTMLInputElement>(null);

  const [fullName, setFullName] = useState(profile?.full_name ?? "");
  const [username, setUsername] = useState(profile?.username ?? "");
  useEffect(() => {
    setFullName(profile?.full_name ?? "");
    setUsername(profile?.username ?? "");
  }, [profile?.full_name, profile?.username]);
  const [saving, setSaving] = useState(false);
  const [profMsg, setProfMsg] = useState<Msg>(null);
  const changed = fullName.trim() !== (profile?.full_name ?? "").trim() || username.trim() !== (profile?.username ?? "").trim();

  const email = user?.email ?? "";
  const passwordLess = hasPw === false;
  const isApple = (user?.app_metadata as { provider?: string } | undefined)?.provider === "apple";

  const uploadPicture = async (file: File) => {
    if (!user) return;
    if (file.size > MAX_PICTURE_BYTES) {
      setPicMsg({ type: "error", text: "Pick an image under 5MB." });
      return;
    }
    setBusy(true);
    setPicMsg(null);
    try {
      const name = pictureObjectName(user.id, Date.now(), file.name);
      const bytes = await file.arrayBuffer();
      const { error: upErr } = await supabase.storage.from(PFP_BUCKET).upload(name, bytes, { contentType: file.type || `image/${pictureExtension(file.name)}`, upsert: true });
      if (upErr) throw upErr;
      const url = supabase.storage.from(PFP_BUCKET).getPublicUrl(name).data.publicUrl;
      const { error } = await supabase.from("profiles").update({ profile_picture: url }).eq("id", user.id);
      if (error) throw error;
      // The old picture goes once the new one is in place.
      if (picture) void supabase.storage.from(PFP_BUCKET).remove([objectOfUrl(picture)]).catch(() => undefined);
      await fetchProfile(user.id);
      setPicMsg({ type: "ok", text: "Profile picture updated." });
    } catch (e) {
      console.error("pfp upload failed:", e);
      setPicMsg({ type: "error", text: errMessage(e, "Upload failed.") });
    } finally {
      setBusy(false);
    }
  };

  const removePicture = async () => {
    if (!user || !picture) return;
    setBusy(true);
    setPicMsg(null);
    try {
      await supabase.storage.from(PFP_BUCKET).remove([objectOfUrl(picture)]).catch(() => undefined);
      const { error } = await supabase.from("profiles").update({ profile_picture: null }).eq("id", user.id);
      if (error) throw error;
      await fetchProfile(user.id);
      setPicMsg({ type: "ok", text: "Profile picture removed." });
    } catch (e) {
      console.error("pfp remove failed:", e);
      setPicMsg({ type: "error", text: errMessage(e, "Remove failed.") });
    } finally {
      setBusy(false);
    }
  };

  const saveNames = async () => {
    if (!user || saving || !changed) return;
    const u = username.trim();
    if (!USERNAME_RULE.test(u)) {
      setProfMsg({ type: "error", text: USERNAME_ERROR });
      return;
    }
    setSaving(true);
    setProfMsg(null);
    try {
      const { error } = await supabase.from("profiles").update({ full_name: fullName.trim() || null, username: u, updated_at: new Date().toISOString() }).eq("id", user.id);
      if (error) {
        setProfMsg({ type: "error", text: /duplicate|unique/i.test(error.message) ? "That username is taken. Try another." : backendErrorText(error, "Could not save the profile.") });
        return;
      }
      await fetchProfile(user.id);
      setProfMsg({ type: "ok", text: "Profile updated." });
    } catch (e) {
      setProfMsg({ type: "error", text: errMessage(e, "Could not save.") });
    } finally {
      setSaving(false);
    }
  };

  if (view === "password") {
    return <PasswordView email={email} passwordLess={passwordLess} isApple={isApple} onBack={() => setView("main")} onFirstPassword={() => setHasPw(true)} />;
  }
  const shownName = profile?.full_name || profile?.username || "";
  const field = (label: string, Icon: typeof G.Person, value: string, set: (v: string) => void, placeholder: string, max: number) => (
    <label className="flex items-center gap-3 rounded-xl border border-white/10 bg-white/5 px-3 py-2">
      <Icon size={16} className="text-gray-400" />
      <span className="w-24 text-xs text-gray-400">{label}</span>
      <input
        aria-label={label}
        value={value}
        maxLength={max}
        spellCheck={false}
        autoComplete="off"
        placeholder={placeholder}
        onChange={(e) => set(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && void saveNames()}
        className="min-w-0 flex-1 bg-transparent text-sm text-white outline-none"
      />
      <G.Pencil size={12} className="text-gray-500" />
    </label>
  );
  return (
    <div data-testid="account-panel">
      <div className="mb-5 flex items-center justify-between">
        <h2 className="text-xl font-bold text-white">Account</h2>
        <button type="button" aria-label="Close" onClick={onClose} className="rounded-lg p-1 text-gray-400 hover:bg-white/10"><G.Cross size={18} /></button>
      </div>
      <div className="flex flex-col items-center">
        <div className="relative h-28 w-28 overflow-hidden rounded-full bg-white/10" data-picture-url={picture ?? undefined}>
          {picture && !imgFailed ? (
            <img src={picture} alt="Profile picture" className="h-full w-full object-cover" onError={() => setImgFailed(true)} data-testid="profile-picture" />
          ) : (
            <div className="flex h-full w-full items-center justify-center text-gray-400"><G.Person size={48} /></div>
          )}
          {busy && <div className="absolute inset-0 flex items-center justify-center bg-black/50"><G.Loader size={24} className="animate-spin text-white" /></div>}
        </div>
        <input
          ref={fileRef}
          type="file"
          accept="image/*"
          hidden
          data-testid="picture-input"
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = "";
            if (f) void uploadPicture(f);
          }}
        />
        <div className="mt-3 flex gap-2">
          <button type="button" disabled={busy} onClick={() => fileRef.current?.click()} className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-60">
            <G.Camera size={14} /> {picture ? "Change" : "Add photo"}
          </button>
          {picture && (
            <button type="button" disabled={busy} onClick={() => void removePicture()} className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-60">
              <G.Trash size={14} /> Remove
            </button>
          )}
        </div>
        {picMsg && <p className={`mt-2 text-sm ${picMsg.type === "ok" ? "text-green-400" : "text-red-400"}`}>{picMsg.text}</p>}
        {shownName && <div className="mt-3 text-lg font-bold text-white">{shownName}</div>}
        {profile?.username && <div className="text-sm text-gray-400">@{profile.username}</div>}
      </div>
      <div className="mt-5 space-y-2">
        {field("Full Name", G.Person, fullName, setFullName, "Your name", 50)}
        {field("Username", G.AtSign, username, setUsername, "username", 30)}
        <div className="flex items-center gap-3 rounded-xl border border-white/5 px-3 py-2">
          <G.Mail size={16} className="text-gray-400" />
          <span className="w-24 text-xs text-gray-400">Email</span>
          <span className="min-w-0 flex-1 break-all text-sm text-gray-200">{email || "Not set"}</span>
        </div>
      </div>
      {profMsg && <p className={`mt-2 text-sm ${profMsg.type === "ok" ? "text-green-400" : "text-red-400"}`}>{profMsg.text}</p>}
      {changed && (
        <button type="button" disabled={saving} onClick={() => void saveNames()} className="mt-3 w-full rounded-xl bg-[rgb(var(--hl-accent-rgb))] py-2 text-sm font-semibold text-white disabled:opacity-60">
          {saving ? "Saving..." : "Save changes"}
        </button>
      )}
      <button type="button" onClick={() => setView("password")} className="mt-4 flex w-full items-center gap-3 rounded-xl border border-white/10 bg-white/5 px-3 py-3 text-left text-sm text-white hover:bg-white/10">
        <G.Key size={16} className="text-gray-400" />
        <span className="flex-1">{passwordLess ? "Set password" : "Change password"}</span>
        <G.ChevronRight size={16} className="text-gray-500" />
      </button>
      <p className="mt-3 text-center text-xs text-gray-500">Your email can't be changed here.</p>
    </div>
  );
}

export function PasswordView({ email, passwordLess, isApple, onBack, onFirstPassword }: { email: string; passwordLess: boolean; isApple: boolean; onBack(): void; onFirstPassword(): void }) {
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
            <li key={c.label} className={`flex items-center gap-1.5 ${c.met ? "text-green-400" : "text-gray-500"}`}>{c.met ? <G.Check size={12} /> : <span className="inline-block h-3 w-3" />} {c.label}</li>
          ))}
        </ul>
        {codeAsked && (
          <label className="block">
            <span className="mb-1 block text-xs text-gray-400">Code from the email</span>
            <input inputMode="numeric" aria-label="Code from the email" placeholder="6-digit code" value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 10))} className={input} />
            <button type="button" onClick={() => void settled(requestCode)()} className="mt-1 text-xs text-[rgb(var(--hl-accent-rgb))] hover:underline">Didn't get it? Send a new code</button>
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
