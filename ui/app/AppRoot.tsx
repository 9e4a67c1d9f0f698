// The app root: which of the four screens the window shows.

import { useEffect } from "react";
import { registerLinkHandler } from "../auth/linkHandler";
import { AuthScreen } from "../auth/screens/AuthScreen";
import { EmailConfirmedDialog, NewPasswordCard } from "../auth/screens/OtherCards";
import { CardFrame } from "../auth/screens/AuthScreen";
import { useAuthStore } from "../auth/store";
import { appWindow } from "../shell";
import { ParticleLayer } from "../styles/ParticleLayer";
import { followAccountTheme } from "../styles/themeStore";
import { usePageFlags } from "./flags";
import { SignedInShell } from "./SignedInShell";
import { TitleBar } from "./TitleBar";
import { QuestionHost } from "../views/shared/question";
import { startProgramWatch } from "../shell/programWatch";
import { ProgramNotice } from "./ProgramNotice";

/** The screen the window shows, above it the program notice and any question the page asks. */
export function AppRoot() {
  useEffect(() => startProgramWatch(), []);
  return (
    <>
      <Screen />
      <ProgramNotice />
      <QuestionHost />
    </>
  );
}

function Screen() {
  const loading = useAuthStore((s) => s.loading);
  const session = useAuthStore((s) => s.session);
  const userId = useAuthStore((s) => s.user?.id);
  const accountTheme = useAuthStore((s) => (s.user?.user_metadata as { hld_theme?: unknown } | undefined)?.hld_theme);
  const newPassword = usePageFlags((s) => s.newPasswordWanted);
  const signOutProblem = useAuthStore((s) => s.signOutProblem);

  useEffect(() => {
    void useAuthStore.getState().initialize();
    const stop = registerLinkHandler();
    return stop;
  }, []);

  useEffect(() => {
    void (async () => {
      try {
        if (await appWindow.isMaximized()) {
          await appWindow.unmaximize();
          await appWindow.maximize();
        }
      } catch {
        /* the window stays as it is */
      }
    })();
  }, []);

  useEffect(() => {
    if (userId) followAccountTheme(accountTheme);
  }, [userId, accountTheme]);

  if (loading) {
    return (
      <div className="flex h-full flex-col bg-black pt-[var(--hl-program-notice-h,0px)]">
        <TitleBar />
        <div className="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center text-xl text-white">
          Loading Harborlume...
          {signOutProblem && (
            <p role="alert" className="max-w-md text-sm text-amber-200">
              {signOutProblem}
            </p>
          )}
        </div>
      </div>
    );
  }
  if (newPassword) {
    const clear = () => usePageFlags.setState({ newPasswordWanted: false });
    return (
      <div className="gradient-bg relative flex h-full flex-col pt-[var(--hl-program-notice-h,0px)]">
        <ParticleLayer />
        <TitleBar />
        <main className="relative z-10 flex min-h-0 flex-1 overflow-y-auto">
          <div className="m-auto flex w-full justify-center p-6">
            <CardFrame>
              <NewPasswordCard onDone={clear} onCancel={clear} />
            </CardFrame>
          </div>
        </main>
      </div>
    );
  }
  if (session) {
    return (
      <>
        <SignedInShell />
        <EmailConfirmedDialog />
      </>
    );
  }
  return (
    <div className="gradient-bg relative flex h-full flex-col pt-[var(--hl-program-notice-h,0px)]">
      <ParticleLayer />
      <TitleBar />
      <AuthScreen />
      <EmailConfirmedDialog />
    </div>
  );
}
