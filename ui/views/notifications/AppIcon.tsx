// The icon of the app that posted a notification.

import { useEffect, useState, type ComponentType } from "react";
import * as G from "../glyphs";
import { iconCache, paletteIndex } from "./appIcons";

type Glyph = ComponentType<{ size?: number }>;
interface Style {
  gradient: string;
  glyph: Glyph;
}

const s = (gradient: string, glyph: Glyph): Style => ({ gradient, glyph });

const BY_APP_ID: Record<string, Style> = {
  "com.apple.MobileSMS": s("from-green-400 to-green-600", G.Bubble),
  "com.apple.mobilephone": s("from-green-400 to-emerald-600", G.Handset),
  "com.apple.mobilemail": s("from-sky-400 to-blue-600", G.Envelope),
  "com.apple.facetime": s("from-green-400 to-green-600", G.Video),
  "com.apple.mobilecal": s("from-red-400 to-red-600", G.Calendar),
  "net.whatsapp.WhatsApp": s("from-green-400 to-green-600", G.Handset),
  "com.burbn.instagram": s("from-pink-500 via-fuchsia-500 to-amber-400", G.Camera),
  "com.hammerandchisel.discord": s("from-indigo-400 to-indigo-600", G.Bubbles),
  "ph.telegra.Telegraph": s("from-sky-400 to-cyan-500", G.Plane),
  "com.facebook.Messenger": s("from-blue-500 to-violet-500", G.Bubble),
  "com.toyopagroup.picaboo": s("from-yellow-300 to-yellow-400", G.Ghost),
  "com.google.ios.youtube": s("from-red-500 to-red-600", G.PlayTriangle),
  "com.spotify.client": s("from-green-400 to-emerald-600", G.Notes),
  "com.zhiliaoapp.musically": s("from-gray-800 to-black", G.Notes),
  "com.tallowmoorapps.harborlume.ios": s("from-indigo-500 to-violet-500", G.Smartphone),
  "com.apple.Preferences": s("from-gray-400 to-gray-600", G.Gear),
  "com.apple.mobilesafari": s("from-sky-400 to-blue-500", G.Compass),
  "com.apple.mobiletimer": s("from-gray-700 to-black", G.Clock),
  "com.apple.ScreenTimeNotifications": s("from-indigo-400 to-violet-600", G.Hourglass),
  "com.apple.Health": s("from-rose-400 to-pink-600", G.Heart),
  "com.apple.Fitness": s("from-lime-400 to-green-600", G.Activity),
  "com.apple.reminders": s("from-orange-400 to-amber-500", G.Checklist),
  "com.apple.findmy": s("from-emerald-400 to-green-600", G.MapPin),
  "com.apple.mobileslideshow": s("from-fuchsia-400 via-rose-400 to-amber-400", G.Picture),
  "com.apple.Passbook": s("from-slate-700 to-black", G.Wallet),
  "com.apple.weather": s("from-sky-400 to-blue-600", G.SunCloud),
  "com.apple.news": s("from-rose-400 to-red-600", G.Newspaper),
  "com.apple.Maps": s("from-green-400 to-emerald-600", G.FoldedMap),
  "com.apple.mobilenotes": s("from-amber-200 to-yellow-400", G.Sticky),
  "com.apple.tv": s("from-gray-800 to-black", G.Tv),
  "com.apple.DocumentsApp": s("from-sky-400 to-indigo-500", G.Folder),
  "com.apple.Passwords": s("from-slate-400 to-gray-600", G.Key),
  "com.apple.AppStore": s("from-sky-400 to-blue-600", G.Shop),
  "com.apple.Music": s("from-rose-400 to-red-600", G.Notes),
  "com.apple.Bridge": s("from-gray-700 to-black", G.Watch),
  "com.apple.iBooks": s("from-orange-300 to-amber-500", G.Book),
  "com.apple.shortcuts": s("from-fuchsia-500 to-violet-600", G.Bolt),
  "com.apple.Translate": s("from-sky-400 to-cyan-500", G.Languages),
};
const BY_NAME: Record<string, Style> = { Journal: s("from-orange-300 to-rose-400", G.Book) };
const PALETTE = [
  "from-indigo-400 to-violet-600",
  "from-sky-400 to-blue-600",
  "from-emerald-400 to-teal-600",
  "from-rose-400 to-pink-600",
  "from-amber-400 to-orange-600",
  "from-fuchsia-400 to-purple-600",
];
const CALL = s("from-green-400 to-emerald-600", G.Handset);

export type IconPick =
  | { kind: "tile"; gradient: string; glyph: Glyph }
  | { kind: "image"; url: string }
  | { kind: "letter"; gradient: string; letter: string };

/** What the icon shows, given the artwork known so far. */
export function pickIcon(appId: string, name: string, category: number, url: string | null | undefined, broken = false): IconPick {
  if (category === 1 || category === 2 || category === 3) return { kind: "tile", ...CALL };
  // Artwork that does not load gives way to the tile, never the broken-image mark.
  if (url && !broken) return { kind: "image", url };
  const style = BY_APP_ID[appId] ?? BY_NAME[name];
  if (style) return { kind: "tile", ...style };
  return { kind: "letter", gradient: PALETTE[paletteIndex(appId)], letter: (name.charAt(0) || "?").toUpperCase() };
}

export function AppIcon({ appId, name, size = 40, category }: { appId: string; name: string; size?: number; category: number }) {
  const [url, setUrl] = useState<string | null | undefined>(() => iconCache.known(appId));
  const [broken, setBroken] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setUrl(iconCache.known(appId));
    void iconCache.artwork(appId).then((u) => live && setUrl(u));
    return () => {
      live = false;
    };
  }, [appId]);
  const pick = pickIcon(appId, name, category, url, broken !== null && broken === url);
  if (pick.kind === "image") {
    return (
      <img
        src={pick.url}
        alt={name}
        draggable={false}
        onError={() => setBroken(pick.url)}
        data-testid="app-icon-image"
        style={{ width: size, height: size, borderRadius: size * 0.24, objectFit: "cover" }}
        className="shrink-0 shadow-sm"
      />
    );
  }
  const Glyph = pick.kind === "tile" ? pick.glyph : null;
  return (
    <div
      className={`hl-keep-dark flex shrink-0 items-center justify-center bg-linear-to-br text-white shadow-sm ${pick.gradient}`}
      style={{ width: size, height: size, borderRadius: 10 }}
    >
      {Glyph ? <Glyph size={Math.round(size * 0.55)} /> : <span className="font-bold" style={{ fontSize: size * 0.45 }}>{pick.kind === "letter" ? pick.letter : ""}</span>}
    </div>
  );
}
