// The theme picker: one tile per theme, the current one marked.

import { supabase } from "../auth/client";
import { CheckIcon } from "../views/icons";
import { THEMES } from "./themes";
import { selectTheme, useThemeStore } from "./themeStore";

export function ThemePicker() {
  const current = useThemeStore((s) => s.theme);
  return (
    <div className="grid grid-cols-3 gap-3" role="radiogroup" aria-label="Theme">
      {THEMES.map((t) => {
        const active = t.id === current;
        const [a, b, bg] = t.swatch;
        return (
          <button
            key={t.id}
            type="button"
            role="radio"
            aria-checked={active}
            data-theme-tile={t.id}
            onClick={() => {
              if (!active) void selectTheme(t.id, (id) => supabase.auth.updateUser({ data: { hld_theme: id } }).then((r) => { if (r.error) throw r.error; }));
            }}
            className={`group relative flex flex-col justify-start overflow-hidden rounded-xl text-left ${active ? "" : "hover:[box-shadow:inset_0_0_0_1px_rgba(255,255,255,0.3)]"}`}
            style={{
              background: "var(--hl-option-bg)",
              boxShadow: active ? "inset 0 0 0 2px var(--color-indigo-400)" : "inset 0 0 0 1px rgba(255,255,255,0.12)",
            }}
          >
            <div className="relative h-16" style={{ background: `radial-gradient(120% 90% at 30% 0%, ${a}55, transparent 60%), ${bg}` }}>
              <div className="absolute bottom-3 left-3 h-5 w-16 rounded-md" style={{ background: `linear-gradient(to right, ${a}, ${b})` }} />
              {active && (
                <span
                  className="absolute right-2 top-2 flex h-5 w-5 items-center justify-center rounded-full"
                  style={{ background: t.id === "light" ? "#111318" : "#fff", color: t.id === "light" ? "#fff" : "#000", boxShadow: "0 1px 3px rgba(0,0,0,0.35)" }}
                >
                  <CheckIcon size={12} strokeWidth={3} />
                </span>
              )}
            </div>
            <div className="border-t border-white/5 px-3 py-2">
              <div className="text-sm font-semibold text-white">{t.name}</div>
              <div className="text-[11px] text-gray-400">{t.blurb}</div>
            </div>
          </button>
        );
      })}
    </div>
  );
}
