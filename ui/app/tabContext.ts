// Which tab the signed-in window shows, for the views that switch tabs. It
// names the tabs and imports no view, so a view can use it without a circle
// back through the tab table.

import { createContext, useContext } from "react";

export type TabId = "dashboard" | "devices" | "send" | "notifications" | "history";

export const DEFAULT_TAB: TabId = "dashboard";

export interface TabContextValue {
  activeTab: TabId;
  setActiveTab(id: TabId): void;
}

export const TabContext = createContext<TabContextValue>({ activeTab: DEFAULT_TAB, setActiveTab: () => undefined });
export const useTabs = () => useContext(TabContext);
