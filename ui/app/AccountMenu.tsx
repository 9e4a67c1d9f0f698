// The avatar button and its account menu, with the sign-out confirmation.

import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { listKeys } from "../views/shared/listKeys";
import { useAuthStore, type Profile } from "../auth/store";
import { LogOutIcon, UserIcon } from "../views/icons";
import { ConfirmDialog } from "../views/shared/ConfirmDialog";
import { Dialog } from "../views/shared/Dialog";
import { useShellPanels } from "./slots";

/** The account menu's name: username, else full name, cut to 24 characters. */
export function menuDisplayName(profile: Pick<Profile, "username" | "full_name"> | null, profileLoading: boolean): string {
  const name = profile?.username?.trim() || profile?.full_name?.trim() || "";
  if (!name) return profileLoading ? "Loading..." : "User";
  return name.length > 24 ? `${name.slice(0, 24)}...` : name;
}

function Avatar({ size, url, loading }: { size: number; url: string | null; loading: boolean }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [url]);
  if (loading) return <span className="hl-skel block rounded-full" style={{ width: size, height: size }} />;
  if (url && !failed) return <img src={url} alt="" onError={() => setFailed(true)} className="rounded-full object-cover" style={{ width: size, height: size }} draggable={false} />;
  return (
    <span className="flex items-center justify-center rounded-full bg-white/10 text-gray-300" style={{ width: size, height: size }}>
      <UserIcon size={size / 2} />
    </span>
  );
}

function SignOutConfirm({ onCancel, onConfirm }: { onCancel(): void; onConfirm(): void }) {
  return (
    <ConfirmDialog title="Sign Out" action="Sign Out" icon={<LogOutIcon size={22} />} onCancel={onCancel} onConfirm={onConfirm}>
      <p>Are you sure you want to sign out of Harborlume?</p>
    </ConfirmDialog>
  );
}

/** Where the menu hangs: below the avatar, kept there as the window resizes. */
function useMenuPlace(open: boolean, button: RefObject<HTMLButtonElement | null>) {
  const [pos, setPos] = useState({ top: 0, right: 0 });
  // The menu hangs below the avatar; a press beside it lands on its dialog and closes it.
  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const r = button.current?.getBoundingClientRect();
      // Kept inside the window, whatever the header did with the avatar.
      if (r) setPos({ top: Math.max(r.bottom + 8, 8), right: Math.min(Math.max(window.innerWidth - r.right, 8), Math.max(window.innerWidth - 328, 8)) });
    };
    place();
    // The header lays itself out again after a resize (its chips fold, a
    // render later): the avatar's place is read on every frame while the
    // menu is open, and the menu moves when it moved.
    let frame = 0;
    let last = "";
    const follow = () => {
      const r = button.current?.getBoundingClientRect();
      const now = r ? `${r.right},${r.bottom},${window.innerWidth}` : "";
      if (now !== last) {
        last = now;
        place();
      }
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [open, button]);
  return pos;
}

/** The confirmed sign-out, one at a time. */
function useSignOut(closeConfirm: () => void) {
  const signOut = useAuthStore((s) => s.signOut);
  const [signingOut, setSigningOut] = useState(false);
  const busy = useRef(false);
  const confirmSignOut = async () => {
    closeConfirm();
    if (busy.current) return;
    busy.current = true;
    setSigningOut(true);
    try {
      await signOut();
    } catch (e) {
      console.error("Failed to sign out:", e);
    } finally {
      busy.current = false;
      setSigningOut(false);
    }
  };
  return { signingOut, confirmSignOut };
}

interface MenuProps {
  user: { email?: string } | null;
  profile: Profile | null;
  profileLoading: boolean;
  url: string | null;
  signingOut: boolean;
  onAccount(): void;
  onSignOut(): void;
}

const item = "flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm hover:bg-white/10 disabled:opacity-60";

/** The menu itself: who is signed in, Manage Account and Sign Out. */
function AccountMenu({ user, profile, profileLoading, url, signingOut, onAccount, onSignOut }: MenuProps) {
  return (
    <div data-testid="account-menu">
      <div className="flex items-center gap-3 p-2">
        <button type="button" title="Edit account" onClick={onAccount} className="shrink-0 rounded-full">
          <Avatar size={48} url={url} loading={profileLoading && !profile} />
        </button>
        <div className="min-w-0">
          <div className="truncate text-[15px] font-semibold text-white">{menuDisplayName(profile, profileLoading)}</div>
          <div className="truncate text-sm text-gray-400" title={user?.email ?? ""}>
            {user?.email}
          </div>
        </div>
      </div>
      <div className="mt-2" role="menu" aria-label="Account" onKeyDown={listKeys('[role="menuitem"]')}>
        <button type="button" role="menuitem" className={`${item} text-gray-200`} onClick={onAccount}>
          <UserIcon size={16} /> Manage Account
        </button>
        <div role="separator" className="my-1 h-px bg-white/10" />
        <button
          type="button"
          role="menuitem"
          disabled={signingOut}
          className={`${item} text-red-400`}
          onClick={onSignOut}
        >
          <LogOutIcon size={16} /> {signingOut ? "Signing Out..." : "Sign Out"}
        </button>
      </div>
    </div>
  );
}

export function AccountMenuButton() {
  const user = useAuthStore((s) => s.user);
  const profile = useAuthStore((s) => s.profile);
  const profileLoading = useAuthStore((s) => s.profileLoading);
  const [open, setOpen] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const url = profile?.profile_picture ?? null;
  const pos = useMenuPlace(open, button);

  const openAccount = () => {
    setOpen(false);
    useShellPanels.setState({ accountOpen: true });
  };
  const askSignOut = () => {
    setOpen(false);
    setConfirm(true);
  };
  const { signingOut, confirmSignOut } = useSignOut(() => setConfirm(false));

  return (
    <>
      <button
        ref={button}
        type="button"
        aria-label="Account"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="h-9 w-9 overflow-hidden rounded-full border-2 border-white/20 hover:border-indigo-400/60"
      >
        <Avatar size={32} url={url} loading={profileLoading && !profile} />
      </button>
      {open && (
        <Dialog
          label="Account menu"
          clear
          onClose={() => setOpen(false)}
          className="fixed m-0 w-80 rounded-2xl border border-white/10 p-3 shadow-2xl backdrop-blur-[24px]"
          style={{ top: pos.top, right: pos.right, bottom: "auto", left: "auto", background: "var(--hl-panel)", animationDuration: "0.12s" }}
        >
          <AccountMenu user={user} profile={profile} profileLoading={profileLoading} url={url} signingOut={signingOut} onAccount={openAccount} onSignOut={askSignOut} />
        </Dialog>
      )}
      {confirm && <SignOutConfirm onCancel={() => setConfirm(false)} onConfirm={() => void confirmSignOut()} />}
    </>
  );
}
