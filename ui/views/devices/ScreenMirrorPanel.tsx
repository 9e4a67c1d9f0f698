// The Devices view's Screen Mirror panel: the live viewer while the phone
// streams, otherwise whether the phone is ready to start.

import { CastIcon } from "../icons";
import { MirrorViewer } from "../mirror/MirrorViewer";

export function ScreenMirrorPanel({ connected, mirrorActive, port }: { connected: boolean; mirrorActive: boolean; port: number }) {
  return (
    <div className="glass rounded-2xl p-6">
      <div className="flex items-center gap-3">
        <CastIcon size={20} className="text-indigo-300" />
        <div className="flex-1">
          <h3 className="font-semibold text-white">Screen Mirror</h3>
          <p className="text-xs text-gray-400">Mirror your iPhone screen to this PC</p>
        </div>
        {connected ? (
          <span className="flex items-center gap-1.5 text-xs text-green-400">
            <span className="h-2 w-2 animate-pulse rounded-full bg-green-400" /> Ready
          </span>
        ) : (
          <span className="text-xs text-gray-400">Offline</span>
        )}
      </div>
      {mirrorActive ? (
        <div className="mt-4 flex justify-center"><MirrorViewer serverPort={port} /></div>
      ) : (
        <div className="mt-4 rounded-xl bg-white/5 p-4 text-sm">
          {connected ? (
            <>
              <div className="font-medium text-white">Ready to receive</div>
              <p className="mt-1 text-gray-400">Open Harborlume on your iPhone and tap "Screen Mirror" to start streaming</p>
            </>
          ) : (
            <>
              <div className="font-medium text-white">iPhone offline</div>
              <p className="mt-1 text-gray-400">Your iPhone needs to be online on the same Wi-Fi before you can mirror its screen</p>
            </>
          )}
        </div>
      )}
      <p className="mt-3 text-xs text-gray-400">Note: locking the iPhone ends the stream - an iOS rule that applies to every app. Start it again after unlocking.</p>
    </div>
  );
}
