// The signed-in window's tabs, in sidebar order: one entry per view. The
// sidebar and the view stack both read this table, so a view is added or
// replaced here and nowhere else.

import type { ComponentType } from "react";
import { BellIcon, GridIcon, HistoryIcon, PhoneIcon, SendIcon } from "../views/icons";
import { DashboardView } from "../views/dashboard/DashboardView";
import { DevicesView } from "../views/devices/DevicesView";
import { SendFilesView } from "../views/send/SendFilesView";
import { HistoryView } from "../views/history/HistoryView";
import { NotificationsView } from "../views/notifications/NotificationsView";
import type { TabId } from "./tabContext";

export interface TabEntry {
  id: TabId;
  label: string;
  icon: ComponentType<{ size?: number; className?: string }>;
  view: ComponentType;
}

export const TABS: readonly TabEntry[] = [
  { id: "dashboard", label: "Dashboard", icon: GridIcon, view: DashboardView },
  { id: "devices", label: "Devices", icon: PhoneIcon, view: DevicesView },
  { id: "send", label: "Send Files", icon: SendIcon, view: SendFilesView },
  { id: "notifications", label: "Notifications", icon: BellIcon, view: NotificationsView },
  { id: "history", label: "History", icon: HistoryIcon, view: HistoryView },
];

/**
 * The Notifications tab steps aside while the iPhone Showcase shows the
 * mirrored notifications on the Devices view instead.
 */
export function visibleTabs(phoneShowcase: boolean, mirroring: { paired: boolean; phase: string }): TabEntry[] {
  const showcaseHasThem = phoneShowcase && (mirroring.paired || mirroring.phase === "connected" || mirroring.phase === "reconnecting");
  return TABS.filter((t) => !(t.id === "notifications" && showcaseHasThem));
}
