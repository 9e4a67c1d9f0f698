// The plain title bar of the screens without a signed-in user: the logo, the
// product name and the window buttons, all of it a drag region.

import { useEffect, useState } from "react";
import { appWindow } from "../shell";
import { CloseIcon, MaximizeIcon, MinimizeIcon, RestoreIcon } from "../views/icons";

const ignore = (p: Promise<unknown>) => p.catch(() => undefined);
const dragRegion = { "data-tauri-drag-region": "", style: { WebkitAppRegion: "drag" } as React.CSSProperties };
const noDrag = { WebkitAppRegion: "no-drag" } as React.CSSProperties;

export function WindowButtons() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let alive = true;
    const read = () => appWindow.isMaximized().then((m) => alive && setMaximized(m)).catch(() => undefined);
    void read();
    const stop = appWindow.onResized(() => void read());
    return () => {
      alive = false;
      stop();
    };
  }, []);
  const btn = "flex h-full w-[46px] items-center justify-center text-gray-400 hover:bg-white/10 hover:text-white";
  return (
    <div className="flex h-full" style={noDrag}>
      <button type="button" className={btn} title="Minimize" aria-label="Minimize" onClick={() => void ignore(appWindow.minimize())}>
        <MinimizeIcon size={15} />
      </button>
      <button
        type="button"
        className={btn}
        title={maximized ? "Restore" : "Maximize"}
        aria-label={maximized ? "Restore" : "Maximize"}
        onClick={() => void ignore(appWindow.toggleMaximize())}
      >
        {maximized ? <RestoreIcon size={15} /> : <MaximizeIcon size={15} />}
      </button>
      <button type="button" className={`${btn} hover:!bg-red-600`} title="Close" aria-label="Close" onClick={() => void ignore(appWindow.close())}>
        <CloseIcon size={15} />
      </button>
    </div>
  );
}

export function TitleBar() {
  return (
    <header className="relative z-20 flex h-[50px] shrink-0 select-none items-center justify-between bg-transparent" {...dragRegion}>
      <div className="pointer-events-none flex items-center gap-3 pl-5">
        <img src="/hl.png" alt="" draggable={false} className="h-[34px] w-[34px] rounded-lg" />
        <span className="font-montserrat text-[22px] font-bold text-gray-200">Harborlume Desktop</span>
      </div>
      <WindowButtons />
    </header>
  );
}
