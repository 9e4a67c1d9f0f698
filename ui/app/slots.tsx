// Where the window layout hosts pieces that other views provide: the
// Notifications view, the notification-mirroring and mirror state the header
// and the tab filter read, the Mirror Audio box, the update banner, the
// account panel and the What's new dialog. Each slot is a small stand-in until
// its piece exists; replacing a slot's body is the only change the layout needs.

import { create } from "zustand";

/** The Notifications tab's view. */
export function NotificationsSlot() {
  return null;
}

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
  return { paired: false, phase: "off", windowsToasts: false, batteryLevel: null, setWindowsToasts: async () => undefined, forget: async () => undefined };
}

/** The screen-mirror session: whether one is running and the phone's orientation. */
export function useMirrorSession(): { active: boolean; landscape: boolean } {
  return { active: false, landscape: false };
}

/** Started once by the header. */
export function startMirrorStore(): void {}
/** Started with the shell; the returned function stops it again. */
export function startUpdateStore(): () => void {
  return () => undefined;
}
/** Started with the shell. */
export function startMirroringStore(): void {}
/** Runs once each time the signed-in shell is shown. */
export function runWhatsNewCheck(): void {}

export function MirrorAudioBox(_: { compact: boolean }) {
  return null;
}
export function UpdateBanner(_: { compact: boolean }) {
  return null;
}
export function WhatsNewDialog() {
  return null;
}
export function AccountPanel() {
  return null;
}

/** The shell's open panels, which the header, the menu and the panels share. */
export const useShellPanels = create<{ settingsOpen: boolean; accountOpen: boolean }>()(() => ({ settingsOpen: false, accountOpen: false }));
