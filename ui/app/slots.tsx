// Where the window layout hosts pieces that other views provide: the Mirror
// Audio box, the update banner, the account panel and the What's new dialog.
// Each slot is a small stand-in until its piece exists; replacing a slot's
// body is the only change the layout needs.

import { create } from "zustand";
import { useAncsStore } from "../stores/ancs";
import { useMirrorStore } from "../stores/mirror";
import { useUpdateStore } from "../stores/updates";
import { AccountPanel as AccountPanelView } from "../views/account/AccountPanel";
import { runWhatsNewCheck as whatsNewCheck } from "../views/updates/UpdateViews";

export { MirrorAudioBox } from "../views/mirror/MirrorAudioBox";
export { UpdateBanner, WhatsNewDialog } from "../views/updates/UpdateViews";

/** Started once by the header. */
export function startMirrorStore(): void {
  useMirrorStore.getState().init();
}
/** Started with the shell; the returned function stops it again. */
export function startUpdateStore(): () => void {
  return useUpdateStore.getState().init();
}
/** Started with the shell. */
export function startMirroringStore(): void {
  useAncsStore.getState().init();
}
/** Runs once each time the signed-in shell is shown. */
export function runWhatsNewCheck(): void {
  whatsNewCheck();
}

export function AccountPanel() {
  const open = useShellPanels((s) => s.accountOpen);
  return <AccountPanelView open={open} onClose={() => useShellPanels.setState({ accountOpen: false })} />;
}

/** The shell's open panels, which the header, the menu and the panels share. */
export const useShellPanels = create<{ settingsOpen: boolean; accountOpen: boolean }>()(() => ({ settingsOpen: false, accountOpen: false }));
