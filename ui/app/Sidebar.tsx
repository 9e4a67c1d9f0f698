// The sidebar: the tab buttons of the visible tabs, then the Mirror Audio box,
// the update banner and Quick Stats. Compact on windows 760 px high or less.

import { QuickStats } from "../views/dashboard/QuickStats";
import { useShortWindow } from "../views/shortWindow";
import { useMirrorSession } from "../stores/mirror";
import { MirrorAudioBox, UpdateBanner } from "./slots";
import { useTabs } from "./tabContext";
import type { TabEntry } from "./tabs";

export function Sidebar({ tabs }: { tabs: TabEntry[] }) {
  const { activeTab, setActiveTab } = useTabs();
  const compact = useShortWindow();
  const mirror = useMirrorSession();
  return (
    <aside
      // A fixed share of a narrow window (large text, a small window), 256 px once there is room.
      className={`hl-sidebar hl-sidebar-in relative z-10 flex w-[clamp(184px,28vw,256px)] shrink-0 flex-col overflow-y-auto ${compact ? "gap-3 p-3" : "gap-4 p-4"}`}
      data-compact={compact}
      data-testid="sidebar"
    >
      <nav className={`flex flex-col ${compact ? "gap-1" : "gap-2"}`}>
        {tabs.map((t, n) => {
          const active = t.id === activeTab;
          const Icon = t.icon;
          return (
            <button
              key={t.id}
              type="button"
              data-tab={t.id}
              aria-current={active ? "page" : undefined}
              onClick={() => setActiveTab(t.id)}
              className={`hl-nav hl-nav-in flex items-center gap-3 rounded-xl px-4 text-left text-[15px] font-medium active:scale-[.98] ${compact ? "py-2" : "py-3"} ${
                active ? "hl-nav-active bg-gradient-to-r from-indigo-500/30 to-violet-500/20 text-white" : "text-gray-400 hover:text-white"
              }`}
              style={{ animationDelay: `${0.04 * n}s` }}
            >
              <Icon size={20} className={active ? "text-indigo-300" : ""} />
              {t.label}
            </button>
          );
        })}
      </nav>
      {mirror.active && <MirrorAudioBox compact={compact} />}
      <UpdateBanner compact={compact} />
      <QuickStats compact={compact} />
    </aside>
  );
}
