// The page behaves like a window, not a web page: no context menu, no reload,
// developer, print, save, find or zoom keys, no zoom with the wheel.

export function blockedKey(e: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): boolean {
  const k = e.key.toLowerCase();
  const control = e.ctrlKey || e.metaKey;
  if (k === "f12" || k === "f5") return true;
  if (control && k === "r") return true;
  if (control && e.shiftKey && (k === "i" || k === "j" || k === "c")) return true;
  if (control && ["u", "p", "s", "g", "f"].includes(k)) return true;
  if (control && ["+", "-", "=", "0"].includes(k)) return true;
  return false;
}

export function installStartGuard(): void {
  const stop = (e: Event) => {
    e.preventDefault();
    e.stopPropagation();
  };
  document.addEventListener("contextmenu", stop, true);
  document.addEventListener("keydown", (e) => blockedKey(e) && stop(e), true);
  document.addEventListener(
    "wheel",
    (e) => {
      if (e.ctrlKey) e.preventDefault();
    },
    { capture: true, passive: false },
  );
}
