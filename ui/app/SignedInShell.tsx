// The signed-in window's frame. The tab views, the header's indicators and the
// session duties are built on top of this; for now it shows who is signed in,
// the theme picker and the way out.

import { useState } from "react";
import { useAuthStore } from "../auth/store";
import { ParticleLayer } from "../styles/ParticleLayer";
import { ThemePicker } from "../styles/ThemePicker";
import { LogOutIcon } from "../views/icons";
import { WindowButtons } from "./TitleBar";

export function SignedInShell() {
  const user = useAuthStore((s) => s.user);
  const profile = useAuthStore((s) => s.profile);
  const signOut = useAuthStore((s) => s.signOut);
  const [signingOut, setSigningOut] = useState(false);
  const meta = (user?.user_metadata ?? {}) as { display_name?: unknown };
  const name = profile?.username?.trim() || profile?.full_name?.trim() || (typeof meta.display_name === "string" && meta.display_name.trim()) || "User";
  return (
    <div className="gradient-bg relative flex h-full flex-col overflow-hidden">
      <header
        className="relative z-20 flex h-[50px] shrink-0 select-none items-center justify-between border-b border-white/5 backdrop-blur-[20px]"
        style={{ background: "var(--hl-titlebar)", WebkitAppRegion: "drag" } as React.CSSProperties}
        data-tauri-drag-region=""
      >
        <div className="flex items-center gap-3 pl-5">
          <img src="/hl.png" alt="" draggable={false} className="h-[34px] w-[34px] rounded-lg" />
          <span className="font-montserrat text-[22px] font-bold text-gray-200">Harborlume Desktop</span>
        </div>
        <WindowButtons />
      </header>
      <div className="relative flex min-h-0 flex-1">
        <ParticleLayer />
        <main className="relative z-10 m-auto w-full max-w-xl p-6">
          <section className="glass rounded-2xl p-6" data-testid="account-card">
            <h2 className="text-lg font-semibold text-white">Signed in as {name}</h2>
            <p className="mt-1 text-sm text-gray-400">{user?.email}</p>
            <h3 className="mb-3 mt-6 text-sm font-semibold uppercase tracking-wider text-gray-400">Theme</h3>
            <ThemePicker />
            <button
              type="button"
              disabled={signingOut}
              onClick={async () => {
                setSigningOut(true);
                try {
                  await signOut();
                } catch (e) {
                  console.error("Failed to sign out:", e);
                } finally {
                  setSigningOut(false);
                }
              }}
              className="mt-6 inline-flex items-center gap-2 rounded-xl border border-red-500/30 bg-red-500/10 px-4 py-2.5 text-sm font-medium text-red-300 hover:bg-red-500/20 disabled:opacity-60"
            >
              <LogOutIcon size={16} /> {signingOut ? "Signing Out..." : "Sign Out"}
            </button>
          </section>
        </main>
      </div>
    </div>
  );
}
