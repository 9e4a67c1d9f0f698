// The signed-in window: the header, the sidebar and the stack of tab views,
// the settings dialog and the hosted panels, with the session duties running
// for the signed-in user.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { useAuthStore } from "../auth/store";
import { useConnectionStore, useDevices } from "../stores/connection";
import { useHistoryStore } from "../stores/history";
import { useSettingsStore } from "../stores/settings";
import { ParticleLayer } from "../styles/ParticleLayer";
import { quietTransition } from "../styles/themeStore";
import { SettingsDialog } from "../views/settings/SettingsDialog";
import { Header } from "./Header";
import { startUserDuties, usePresenceNotice } from "./sessionDuties";
import { AlertIcon } from "../views/icons";
import { useBackendReachable } from "../views/devices/reachability";
import { Sidebar } from "./Sidebar";
import { useAncsStore, useMirroring } from "../stores/ancs";
import { useMirrorStore } from "../stores/mirror";
import { AccountPanel, runWhatsNewCheck, startMirroringStore, startUpdateStore, useShellPanels, WhatsNewDialog } from "./slots";
import { DEFAULT_TAB, TabContext, type TabId } from "./tabContext";
import { visibleTabs } from "./tabs";
import { TabErrorBoundary, ViewStack } from "./ViewStack";

type Transition = { finished: Promise<void>; skipTransition(): void };
type StartViewTransition = (update: () => void) => Transition;

function useTabSwitching() {
  const [activeTab, setTab] = useState<TabId>(DEFAULT_TAB);
  const current = useRef<TabId>(DEFAULT_TAB);
  const running = useRef<Transition | null>(null);
  const setActiveTab = useCallback((id: TabId) => {
    if (id === current.current) return;
    const start = (document as unknown as { startViewTransition?: StartViewTransition }).startViewTransition?.bind(document);
    const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
    const apply = () => {
      current.current = id;
      flushSync(() => setTab(id));
    };
    if (!start || reduced) {
      current.current = id;
      setTab(id);
      return;
    }
    const t = quietTransition(start(apply));
    running.current = t;
    void t.finished.finally(() => {
      if (running.current === t) running.current = null;
    });
  }, []);
  // A press during a running transition lands on its snapshot: skip it and
  // click what is under the pointer, so the press is not lost.
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      const t = running.current;
      if (!t || e.target !== document.documentElement) return;
      t.skipTransition();
      running.current = null;
      (document.elementFromPoint(e.clientX, e.clientY) as HTMLElement | null)?.click();
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, []);
  return { activeTab, setActiveTab };
}

/** One of the window's notices above the views, in amber. */
function Notice({ testId, children }: { testId: string; children: React.ReactNode }) {
  return (
    <div role="alert" data-testid={testId} className="relative z-20 mx-4 mt-3 flex items-start gap-3 rounded-xl border border-amber-500/30 bg-amber-500/10 p-3 text-amber-200">
      <AlertIcon size={18} className="mt-0.5 shrink-0" />
      <div className="min-w-0">{children}</div>
    </div>
  );
}

/**
 * What the window says above the views: a sign-out the program has not
 * finished, a backend that stopped answering while signed in (what the views
 * show may be out of date), and another account holding this PC.
 */
function Notices() {
  const signOutProblem = useAuthStore((s) => s.signOutProblem);
  const backendAnswers = useBackendReachable();
  const claimedElsewhere = usePresenceNotice((s) => s.claimedElsewhere);
  return (
    <>
      {signOutProblem && (
        <Notice testId="sign-out-problem">
          <div className="text-sm">{signOutProblem}</div>
        </Notice>
      )}
      {!backendAnswers && (
        <Notice testId="backend-down">
          <div className="text-sm">Harborlume's server isn't answering. Your devices, history and settings may be out of date until it's back; Harborlume keeps checking.</div>
        </Notice>
      )}
      {claimedElsewhere && (
        <Notice testId="claimed-elsewhere">
          <div className="text-sm font-semibold">This PC is registered to another Harborlume account</div>
          <div className="text-xs">Your iPhone can't find it while you're signed in here. Sign in with the account this PC belongs to.</div>
        </Notice>
      )}
    </>
  );
}

function DisplacementFilter() {
  return (
    <svg width="0" height="0" aria-hidden="true" style={{ position: "absolute", pointerEvents: "none" }}>
      <filter id="displacementFilter">
        <feTurbulence type="turbulence" baseFrequency="0.01" numOctaves="2" result="turbulence" />
        <feDisplacementMap in2="turbulence" in="SourceGraphic" scale="40" xChannelSelector="R" yChannelSelector="G" />
      </filter>
    </svg>
  );
}

export function SignedInShell() {
  const scope = useAuthStore((s) => s.scope);
  const signingOut = useAuthStore((s) => s.signingOut);
  const { activeTab, setActiveTab } = useTabSwitching();
  const showcase = useSettingsStore((s) => s.phone_showcase);
  const mirroring = useMirroring();
  const tabs = useMemo(() => visibleTabs(showcase, mirroring), [showcase, mirroring.paired, mirroring.phase]); // eslint-disable-line react-hooks/exhaustive-deps
  const settingsOpen = useShellPanels((s) => s.settingsOpen);

  useEffect(() => {
    startMirroringStore();
    useConnectionStore.getState().init();
    const stopUpdates = startUpdateStore();
    runWhatsNewCheck();
    return () => {
      stopUpdates();
      useShellPanels.setState({ settingsOpen: false, accountOpen: false });
    };
  }, []);

  // Everything of the account runs in its scope, which the sign-out disposes of.
  useEffect(() => {
    scope?.once("account", (sc) => {
      void useSettingsStore.getState().start(sc);
      useDevices.getState().start(sc);
      useHistoryStore.getState().start(sc);
      useAncsStore.getState().start(sc);
      useMirrorStore.getState().start(sc);
      startUserDuties(sc);
    });
  }, [scope]);

  useEffect(() => {
    if (activeTab === "notifications" && !tabs.some((t) => t.id === "notifications")) setActiveTab("devices");
  }, [activeTab, tabs, setActiveTab]);

  // Signed in, the focus starts on the shown view's heading rather than on
  // the page body, where the sign-in card's button left it.
  useEffect(() => {
    const heading = document.querySelector<HTMLElement>('[data-testid="signed-in-shell"] section[data-active="true"] h1');
    if (!heading || (document.activeElement && document.activeElement !== document.body)) return;
    heading.tabIndex = -1;
    heading.focus({ preventScroll: true });
  }, []);

  const ctx = useMemo(() => ({ activeTab, setActiveTab }), [activeTab, setActiveTab]);
  return (
    <TabContext.Provider value={ctx}>
      <div className="gradient-bg relative flex h-full flex-col overflow-hidden pt-[var(--hl-program-notice-h,0px)]" data-testid="signed-in-shell">
        <Header />
        <Notices />
        <div className="relative flex min-h-0 flex-1">
          <ParticleLayer />
          <Sidebar tabs={tabs} />
          <main className="relative z-10 min-w-0 flex-1">
            {signingOut ? (
              // The account is stopped while the program forgets the session:
              // its views would only wait on loads that never come.
              <div className="flex h-full items-center justify-center p-8" role="status" data-testid="signing-out">
                <div className="glass max-w-md rounded-2xl p-6 text-center">
                  <h1 className="text-lg font-semibold text-white">Signing out…</h1>
                  <p className="mt-2 text-sm text-gray-300">This window shows the sign-in card once Harborlume has forgotten this PC's session.</p>
                </div>
              </div>
            ) : (
              <TabErrorBoundary>
                <ViewStack tabs={tabs} active={activeTab} />
              </TabErrorBoundary>
            )}
          </main>
        </div>
        {settingsOpen && <SettingsDialog onClose={() => useShellPanels.setState({ settingsOpen: false })} />}
        <AccountPanel />
        <WhatsNewDialog />
      </div>
      <DisplacementFilter />
    </TabContext.Provider>
  );
}
