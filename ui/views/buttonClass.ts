// Joins a button's base classes with a caller's own: where the caller sets a
// background or a text colour, the base's of the same kind go, since two
// utilities of one property apply in the style sheet's order, not the
// class list's.

const isBg = (c: string) => /^(hover:)?bg-/.test(c);
const isTextColour = (c: string) => /^(hover:)?text-/.test(c) && !/^(hover:)?text-(xs|sm|base|lg|\d*xl|left|center|right|\[\d)/.test(c);

export function buttonClass(base: string, extra = ""): string {
  const own = extra.split(/\s+/).filter(Boolean);
  const dropBg = own.some(isBg);
  const dropText = own.some(isTextColour);
  const kept = base.split(/\s+/).filter((c) => c && !(dropBg && isBg(c)) && !(dropText && isTextColour(c)));
  return [...kept, ...own].join(" ");
}
