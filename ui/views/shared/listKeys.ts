// Arrow keys in a list of choices (a menu's items, a filter's options): Up
// and Down move the focus to the previous and next one, wrapping, Home and
// End to the first and last. Tab and Enter stay the browser's.

import type { KeyboardEvent } from "react";

/** The key handler of a list whose choices match `selector` inside it. */
export function listKeys(selector: string) {
  return (e: KeyboardEvent<HTMLElement>) => {
    const items = [...e.currentTarget.querySelectorAll<HTMLElement>(selector)].filter((i) => !i.hasAttribute("disabled"));
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next =
      e.key === "ArrowDown" ? (at + 1) % items.length : e.key === "ArrowUp" ? (at <= 0 ? items.length - 1 : at - 1) : e.key === "Home" ? 0 : e.key === "End" ? items.length - 1 : null;
    if (next === null) return;
    e.preventDefault();
    items[next].focus();
  };
}
