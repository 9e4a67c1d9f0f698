// The account panel: the profile picture, full name and username, and the
// password (a first one, or a change proved by the current password and, when
// the service asks, a mailed code).

import { useEffect, useState } from "react";
import { supabase } from "../../auth/client";
import { useAuthStore } from "../../auth/store";
import * as G from "../glyphs";
import { Dialog } from "../shared/Dialog";
import { PasswordView } from "./PasswordView";
import { NamesSection, PictureSection, useProfileNames, useProfilePicture } from "./ProfileSections";

export { PasswordView } from "./PasswordView";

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
  const pic = useProfilePicture(user, profile?.profile_picture ?? null, fetchProfile);
  const names = useProfileNames(user, profile, fetchProfile);

  const email = user?.email ?? "";
  const passwordLess = hasPw === false;
  const isApple = (user?.app_metadata as { provider?: string } | undefined)?.provider === "apple";

  if (view === "password") {
    return <PasswordView email={email} passwordLess={passwordLess} isApple={isApple} onBack={() => setView("main")} onFirstPassword={() => setHasPw(true)} />;
  }
  const shownName = profile?.full_name || profile?.username || "";
  return (
    <div data-testid="account-panel">
      <div className="mb-5 flex items-center justify-between">
        <h2 className="text-xl font-bold text-white">Account</h2>
        <button type="button" aria-label="Close" onClick={onClose} className="rounded-lg p-1 text-gray-400 hover:bg-white/10"><G.Cross size={18} /></button>
      </div>
      <PictureSection pic={pic} shownName={shownName} username={profile?.username} />
      <NamesSection names={names} email={email} />
      <button type="button" onClick={() => setView("password")} className="mt-4 flex w-full items-center gap-3 rounded-xl border border-white/10 bg-white/5 px-3 py-3 text-left text-sm text-white hover:bg-white/10">
        <G.Key size={16} className="text-gray-400" />
        <span className="flex-1">{passwordLess ? "Set password" : "Change password"}</span>
        <G.ChevronRight size={16} className="text-gray-400" />
      </button>
      <p className="mt-3 text-center text-xs text-gray-400">Your email can't be changed here.</p>
    </div>
  );
}
