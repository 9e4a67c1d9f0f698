// Where the window layout hosts pieces that other views provide: the
// Notifications view, the notification-mirroring and mirror state the header
// and the tab filter read, the Mirror Audio box, the update banner, the
// account panel and the What's new dialog. Each slot is a small stand-in until
// its piece exists; replacing a slot's body is the only change the layout needs.

import { create } from "zustand";
import { useAncsStore } from "../stores/ancs";
import { useMirrorStore } from "../stores/mirror";
import { useUpdateStore } from "../stores/updates";
import { AccountPanel as AccountPanelView } from "../views/account/AccountPanel";
import { NotificationsView } from "../views/notifications/NotificationsView";
import { runWhatsNewCheck as whatsNewCheck } from "../views/updates/UpdateViews";

export { MirrorAudioBox } from "../views/mirror/MirrorAudioBox";
export { UpdateBanner, WhatsNewDialog } from "../views/updates/UpdateViews";

/** The Notifications tab's view. */
export const NotificationsSlot = NotificationsView;

/** Notification mirroring as the header, the tab filter and the settings dialog read it. */
export interface MirroringView {
  paired: boolean;
  phase: string;
  windowsToasts: boolean;
  batteryLevel: number | null;
  setWindowsToasts(v: boolean): Promise<void>;
  forget(): Promise<void>;
}
export function useMirroring(): MirroringView {
  const paired = useAncsStore((s) => s.status.paired);
  const phase = useAncsStore((s) => s.status.phase);
  const windowsToasts = useAncsStore((s) => s.windowsToasts);
  const batteryLevel = useAncsStore((s) => s.batteryLevel);
  const { setWindowsToasts, forget } = useAncsStore.getState();
  return { paired, phase, windowsToasts, batteryLevel, setWindowsToasts, forget };
}

/** The screen-mirror session: whether one is running and the phone's orientation. */
export function useMirrorSession(): { active: boolean; landscape: boolean } {
  const active = useMirrorStore((s) => s.active);
  const landscape = useMirrorStore((s) => s.landscape);
  return { active, landscape };
}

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
