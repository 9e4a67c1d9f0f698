// The account panel's profile: the picture with its upload and removal, and
// the full name and username with their save.

import { useEffect, useRef, useState } from "react";
import type { User } from "@supabase/supabase-js";
import { supabase } from "../../auth/client";
import { backendErrorText } from "../../auth/rules";
import * as G from "../glyphs";
import { MAX_PICTURE_BYTES, PFP_BUCKET, USERNAME_ERROR, USERNAME_RULE, objectOfUrl, pictureExtension, pictureObjectName } from "./profileRules";

type Msg = { type: "ok" | "error"; text: string } | null;
type FetchProfile = (userId: string) => Promise<unknown>;

function errMessage(e: unknown, fallback: string): string {
  const m = e && typeof e === "object" && "message" in e ? (e as { message: unknown }).message : undefined;
  return typeof m === "string" && m !== "" ? m : fallback;
}

function Message({ msg, className }: { msg: Msg; className: string }) {
  return msg && <p className={`${className} text-sm ${msg.type === "ok" ? "text-green-400" : "text-red-400"}`}>{msg.text}</p>;
}

/** The profile picture's upload and removal; the old picture goes once the new one is in place. */
export function useProfilePicture(user: User | null, picture: string | null, fetchProfile: FetchProfile) {
  const [busy, setBusy] = useState(false);
  const [picMsg, setPicMsg] = useState<Msg>(null);
  const [imgFailed, setImgFailed] = useState(false);
  useEffect(() => setImgFailed(false), [picture]);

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
  return { picture, busy, picMsg, imgFailed, setImgFailed, uploadPicture, removePicture };
}

export function PictureSection({ pic, shownName, username }: { pic: ReturnType<typeof useProfilePicture>; shownName: string; username: string | null | undefined }) {
  const { picture, busy, picMsg, imgFailed } = pic;
  const fileRef = useRef<HTMLInputElement>(null);
  return (
    <div className="flex flex-col items-center">
      <div className="relative h-28 w-28 overflow-hidden rounded-full bg-white/10" data-picture-url={picture ?? undefined}>
        {picture && !imgFailed ? (
          <img src={picture} alt="Profile picture" className="h-full w-full object-cover" onError={() => pic.setImgFailed(true)} data-testid="profile-picture" />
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
          if (f) void pic.uploadPicture(f);
        }}
      />
      <div className="mt-3 flex gap-2">
        <button type="button" disabled={busy} onClick={() => fileRef.current?.click()} className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-60">
          <G.Camera size={14} /> {picture ? "Change" : "Add photo"}
        </button>
        {picture && (
          <button type="button" disabled={busy} onClick={() => void pic.removePicture()} className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-60">
            <G.Trash size={14} /> Remove
          </button>
        )}
      </div>
      <Message msg={picMsg} className="mt-2" />
      {shownName && <div className="mt-3 text-lg font-bold text-white">{shownName}</div>}
      {username && <div className="text-sm text-gray-400">@{username}</div>}
    </div>
  );
}

interface ProfileNames {
  full_name?: string | null;
  username?: string | null;
}

/** The full name and username being edited, reset whenever the stored profile changes. */
export function useProfileNames(user: User | null, profile: ProfileNames | null, fetchProfile: FetchProfile) {
  const [fullName, setFullName] = useState(profile?.full_name ?? "");
  const [username, setUsername] = useState(profile?.username ?? "");
  useEffect(() => {
    setFullName(profile?.full_name ?? "");
    setUsername(profile?.username ?? "");
  }, [profile?.full_name, profile?.username]);
  const [saving, setSaving] = useState(false);
  const [profMsg, setProfMsg] = useState<Msg>(null);
  const changed = fullName.trim() !== (profile?.full_name ?? "").trim() || username.trim() !== (profile?.username ?? "").trim();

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
  return { fullName, setFullName, username, setUsername, saving, profMsg, changed, saveNames };
}

export function NamesSection({ names, email }: { names: ReturnType<typeof useProfileNames>; email: string }) {
  const { fullName, setFullName, username, setUsername, saving, profMsg, changed, saveNames } = names;
  const field = (label: string, Icon: typeof G.Person, value: string, set: (v: string) => void, placeholder: string, max: number) => (
    <label className="flex items-center gap-3 rounded-xl border border-white/10 bg-white/5 px-3 py-2">
      <Icon size={16} className="text-gray-400" />
      <span className="w-24 text-xs text-gray-300">{label}</span>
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
      <G.Pencil size={12} className="text-gray-400" />
    </label>
  );
  return (
    <>
      <div className="mt-5 space-y-2">
        {field("Full Name", G.Person, fullName, setFullName, "Your name", 50)}
        {field("Username", G.AtSign, username, setUsername, "username", 30)}
        <div className="flex items-center gap-3 rounded-xl border border-white/5 px-3 py-2">
          <G.Mail size={16} className="text-gray-400" />
          <span className="w-24 text-xs text-gray-300">Email</span>
          <span className="min-w-0 flex-1 break-all text-sm text-gray-200">{email || "Not set"}</span>
        </div>
      </div>
      <Message msg={profMsg} className="mt-2" />
      {changed && (
        <button type="button" disabled={saving} onClick={() => void saveNames()} className="mt-3 w-full rounded-xl bg-[rgb(var(--hl-accent-rgb))] py-2 text-sm font-semibold text-white disabled:opacity-60">
          {saving ? "Saving..." : "Save changes"}
        </button>
      )}
    </>
  );
}
