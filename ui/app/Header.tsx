// The signed-in window's header: the PC's name, the link and Bluetooth
// indicators with their hover cards, the advanced chips, the settings button,
// the account menu and the window buttons. The whole bar drags the window.

import { useEffect, useState } from "react";
import { appWindow } from "../shell";
import { useConnectionStore, usePcName, usePhoneName } from "../stores/connection";
import { useSettingsStore } from "../stores/settings";
import { BluetoothIcon, CastIcon, GearIcon, MonitorIcon, PhoneIcon, WifiIcon } from "../views/icons";
import { AccountMenuButton } from "./AccountMenu";
import { CardLine, WithHoverCard } from "./HoverCard";
import { useMirroring } from "../stores/ancs";
import { useMirrorSession } from "../stores/mirror";
import { startMirrorStore, useShellPanels } from "./slots";
import { WindowButtons } from "./TitleBar";

const noDrag = { WebkitAppRegion: "no-drag" } as React.CSSProperties;

function dragOnPress(e: React.PointerEvent) {
  if (e.button !== 0) return;
  if ((e.target as HTMLElement).closest("button, a, input")) return;
  appWindow.startDragging().catch(() => undefined);
}

function LinkIndicator() {
  const state = useConnectionStore((s) => s.state);
  const phone = usePhoneName();
  // The name may give way to an ellipsis; the state after it never does.
  const name = state === "none" ? "No device paired" : phone;
  const tone =
    state === "connected"
      ? "border-indigo-400/40 bg-indigo-500/15 text-indigo-200 shadow-[0_0_16px_rgba(99,102,241,.35)]"
      : state === "offline"
        ? "border-red-500/40 bg-red-500/10 text-red-300"
        : "border-white/10 bg-white/5 text-gray-400";
  return (
    <WithHoverCard
      testId="link-indicator"
      className="min-w-0"
      card={
        <>
          <p className="mb-1 font-semibold text-white">Wi-Fi link - the heavy lifting</p>
          <CardLine label="Connected"> - the Harborlume app is OPEN on the iPhone, on the same Wi-Fi or with this PC on the iPhone's hotspot.</CardLine>
          <CardLine label="Offline"> - the app is closed or backgrounded, the phone is on a different network, or Windows treats this network as public (set it to Private).</CardLine>
          <CardLine label="No device"> - nothing paired yet.</CardLine>
          <p className="mt-2 border-t border-white/10 pt-2 text-gray-400">
            Used for file transfers, screen mirroring, clipboard sync, and PC &amp; media controls. PC status alerts (lock, sleep, online…) reach the iPhone regardless - they work in any phone state and don't need this link.
          </p>
        </>
      }
    >
      <div className={`flex min-w-0 items-center gap-2 rounded-full border px-3 py-1 ${tone}`} data-state={state}>
        {state === "none" ? <PhoneIcon size={16} className="shrink-0" /> : <WifiIcon size={16} className={`shrink-0 ${state === "connected" ? "animate-pulse" : ""}`} />}
        {/* Up to 200 px, more as the window widens: a long name shows whole where there is room. */}
        <span className="flex min-w-0 max-w-[clamp(200px,calc(100vw-560px),420px)] text-[15px]">
          <span className="min-w-0 truncate" title={name} data-testid="link-name">{name}</span>
          {state === "offline" && <span className="shrink-0 whitespace-pre" data-testid="link-state"> (offline)</span>}
        </span>
      </div>
    </WithHoverCard>
  );
}

function BluetoothIndicator() {
  const state = useConnectionStore((s) => s.state);
  const { phase } = useMirroring();
  const active = state !== "none" && (phase === "connected" || phase === "reconnecting");
  return (
    <WithHoverCard
      testId="bluetooth-indicator"
      label={active ? "Bluetooth: active" : "Bluetooth: off"}
      card={
        <>
          <p className="mb-1 font-semibold text-white">Bluetooth - notification mirroring</p>
          <CardLine label="Active">
            {" - iPhone notifications mirror to this PC (even with the app closed on the phone). Clear them here, or accept/decline calls - actions run "}
            <span className="text-white">on the iPhone</span>
            {": calls are NOT routed to this PC, audio stays on the phone."}
          </CardLine>
          <CardLine label="Off"> - not set up or out of Bluetooth range.</CardLine>
        </>
      }
    >
      <div
        className={`flex h-8 w-8 items-center justify-center rounded-full border ${active ? "border-indigo-400/40 bg-indigo-500/15 text-indigo-300 shadow-[0_0_16px_rgba(99,102,241,.35)]" : "border-white/10 bg-white/5 text-gray-400"}`}
        data-active={active}
      >
        <BluetoothIcon size={16} className={phase === "reconnecting" ? "animate-pulse" : ""} />
      </div>
    </WithHoverCard>
  );
}

function AdvancedChips() {
  const status = useConnectionStore((s) => s.serverStatus);
  const [, tick] = useState(0);
  useEffect(() => {
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, []);
  if (!status) return null;
  const hb = status.last_heartbeat;
  const age = status.active_session && typeof hb === "number" && hb ? Math.floor(Date.now() / 1000 - hb) : null;
  return (
    <>
      <span className="flex shrink-0 items-center gap-1.5 rounded-full border border-white/10 bg-white/5 px-2.5 py-1 text-[12px] text-gray-300" data-testid="mdns-chip">
        <span className={`h-2 w-2 rounded-full ${status.mdns_active ? "bg-green-400" : "bg-red-400"}`} />
        mDNS
      </span>
      {age !== null && (
        <span className={`shrink-0 rounded-full border border-white/10 bg-white/5 px-2.5 py-1 font-mono text-[12px] ${age > 45 ? "text-red-400" : "text-green-400"}`} data-testid="heartbeat-chip">
          {age}s
        </span>
      )}
    </>
  );
}

export function Header() {
  useEffect(() => startMirrorStore(), []);
  const pcName = usePcName();
  const phone = usePhoneName();
  const advanced = useSettingsStore((s) => s.show_advanced_info);
  const status = useConnectionStore((s) => s.serverStatus);
  const mirror = useMirrorSession();
  return (
    <header
      className="relative z-30 flex h-[50px] shrink-0 select-none items-center border-b border-white/5"
      style={{ WebkitAppRegion: "drag" } as React.CSSProperties}
      data-tauri-drag-region=""
    >
      {/* The bar's glass on a layer of its own: a filter on the header itself would hold its
          cards (placed against the window) to the header's box, and blur them against it alone. */}
      <div aria-hidden="true" className="pointer-events-none absolute inset-0 -z-10 backdrop-blur-[20px]" style={{ background: "var(--hl-titlebar)" }} />
      {/* As wide as the PC's name, up to a share of a narrow window (large text): the phone's name beside it has the room. */}
      <div className="flex min-w-0 max-w-[max(30vw,200px)] items-center gap-3 pl-5" onPointerDown={dragOnPress}>
        <div className="flex h-[34px] w-[34px] shrink-0 items-center justify-center rounded-lg bg-gradient-to-br from-indigo-500/30 to-violet-500/30 text-indigo-200">
          <MonitorIcon size={18} />
        </div>
        <span className="min-w-0 max-w-[220px] truncate text-[22px] font-bold text-white" title={pcName} data-testid="pc-name">
          {pcName}
        </span>
      </div>
      {/* The middle gives way first: the link's name shrinks so that the window buttons stay in the window. */}
      <div className="flex min-w-0 flex-1 items-center justify-center gap-3" onPointerDown={dragOnPress}>
        {advanced && status && (
          <span className="shrink-0 rounded-full border border-white/10 bg-white/5 px-2.5 py-1 font-mono text-[13px] text-gray-300" data-testid="address-chip">
            {status.lan_ip}:{status.port}
          </span>
        )}
        <LinkIndicator />
        <BluetoothIndicator />
        {mirror.active && (
          <span className="flex shrink-0 items-center gap-1.5 rounded-full bg-red-600/80 px-3 py-1 text-[13px] font-semibold text-white" title={`Screen mirroring - ${phone}`} data-testid="streaming-chip">
            {/* In a narrow window (large text) the icon alone: the phone's name keeps the room. */}
            <CastIcon size={14} className="hl-blink" />
            <span className="max-[760px]:sr-only">Streaming</span>
          </span>
        )}
        {advanced && <AdvancedChips />}
      </div>
      <div className="flex h-full shrink-0 items-center gap-2 pl-2" style={noDrag}>
        <button
          type="button"
          title="Settings"
          aria-label="Settings"
          onClick={() => useShellPanels.setState({ settingsOpen: true })}
          className="flex h-9 w-9 items-center justify-center rounded-full border border-white/10 bg-white/5 text-gray-300 hover:bg-white/10 hover:text-white"
        >
          <GearIcon size={18} />
        </button>
        <AccountMenuButton />
        <WindowButtons />
      </div>
    </header>
  );
}
