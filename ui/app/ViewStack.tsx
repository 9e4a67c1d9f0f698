// Every visible tab view mounted at once, each in its own layer; only the
// active layer is shown and takes input, the others keep their state and polls.

import { Component, type ReactNode } from "react";
import type { TabId } from "./tabContext";
import type { TabEntry } from "./tabs";

export function ViewStack({ tabs, active }: { tabs: TabEntry[]; active: TabId }) {
  return (
    <div className="relative h-full w-full">
      {tabs.map((t) => {
        const View = t.view;
        const on = t.id === active;
        return (
          // The active view scrolls from the keyboard too, with no control of its own to focus.
          <section key={t.id} className="hl-tab absolute inset-0 overflow-y-auto" data-active={on ? "true" : "false"} data-view={t.id} aria-label={t.label} tabIndex={on ? 0 : -1} aria-hidden={!on} inert={!on}>
            <View />
          </section>
        );
      })}
    </div>
  );
}

interface BoundaryState {
  error: unknown;
}

/** Contains a view that throws while rendering; the header and the sidebar stay usable. */
export class TabErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null };
  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error };
  }
  componentDidCatch(error: unknown) {
    console.error("Tab crashed:", error);
  }
  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div className="flex h-full items-center justify-center p-8">
        <div className="glass w-full max-w-md rounded-2xl border border-red-500/30 p-6 text-center">
          <h3 className="text-lg font-semibold text-white">Something went wrong</h3>
          <p className="mt-2 break-all text-xs text-gray-400">{String(this.state.error)}</p>
          <button
            type="button"
            onClick={() => this.setState({ error: null })}
            className="mt-5 rounded-xl bg-indigo-600 px-4 py-2 text-sm font-medium text-white hover:bg-indigo-500"
          >
            Reload view
          </button>
        </div>
      </div>
    );
  }
}
