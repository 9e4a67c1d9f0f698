// The sidebar's volume box for the mirrored sound, while a stream runs.

import { useMirrorStore } from "../../stores/mirror";
import * as G from "../glyphs";

export function MirrorAudioBox({ compact }: { compact: boolean }) {
  const active = useMirrorStore((s) => s.active);
  const volume = useMirrorStore((s) => s.volume);
  const setVolume = useMirrorStore((s) => s.setVolume);
  if (!active) return null;
  const pct = Math.round(volume * 100);
  return (
    <div className={`glass rounded-xl ${compact ? "p-2" : "p-3"}`} data-testid="mirror-audio">
      <div className="flex items-center gap-2 text-xs text-gray-300">
        <G.Cast size={14} className="text-indigo-300" />
        <span className="flex-1 font-medium">Mirror Audio</span>
        <span className="tabular-nums">{pct}%</span>
        <button type="button" title={volume === 0 ? "Unmute" : "Mute"} onClick={() => setVolume(volume === 0 ? 1 : 0)} className="rounded p-1 hover:bg-white/10">
          {volume === 0 ? <G.VolumeX size={14} /> : <G.Volume size={14} />}
        </button>
      </div>
      <input type="range" min={0} max={100} step={1} value={pct} onChange={(e) => setVolume(Number(e.target.value) / 100)} className="mt-2 w-full accent-indigo-500" aria-label="Mirror Audio" />
    </div>
  );
}
