// The Devices view: the pairing screen with its QR code while no phone is
// paired, a short "connecting" screen, and the paired phone's card with the
// unpair action, the public-network warning and the screen-mirror panel.

import { useState } from "react";
import { useMirrorSession } from "../../stores/mirror";
import { usePcName, usePhoneName } from "../../stores/connection";
import { AlertIcon, SpinnerIcon } from "../icons";
import { useClipboardLabel } from "../dashboard/QuickStats";
import { useTabs } from "../../app/tabContext";
import { useSettingsStore } from "../../stores/settings";
import { useAncsStore } from "../../stores/ancs";
import { ShowcaseLayout } from "../showcase/PhoneShowcase";
import { useDeviceModel } from "../appearance/useAppearance";
import { PairedCard, ShowcaseDeviceCard, UnpairDialog } from "./DeviceCards";
import { PairingScreen } from "./PairingScreen";
import { ScreenMirrorPanel } from "./ScreenMirrorPanel";
import { usePairing } from "./usePairing";
import type { ViewError } from "./usePairing";

export type { PairedEntry } from "./usePairing";

function ErrorBanner({ error, onRetry, onDismiss }: { error: ViewError; onRetry(): void; onDismiss(): void }) {
  return (
    <div className="mb-4 flex items-start gap-3 rounded-xl border border-red-500/30 bg-red-500/10 p-4" role="alert">
      <AlertIcon size={18} className="mt-0.5 shrink-0 text-red-400" />
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold text-red-300">{error.context}</div>
        <div className="mt-0.5 text-sm text-red-200/90">{error.message}</div>
        <div className="mt-1 text-xs text-red-300/70">Code: {error.code}</div>
      </div>
      <button type="button" onClick={onRetry} className="rounded-lg border border-red-400/30 px-3 py-1 text-xs text-red-200 hover:bg-red-500/20">
        Retry
      </button>
      <button type="button" aria-label="Dismiss error" onClick={onDismiss} className="rounded-lg p-1 text-red-300 hover:bg-red-500/20">
        ×
      </button>
    </div>
  );
}

function ConnectingScreen() {
  return (
    <div className="glass flex flex-col items-center rounded-2xl p-10 text-center">
      <SpinnerIcon size={28} className="text-indigo-300" />
      <div className="mt-4 font-semibold text-white">Connecting to your iPhone…</div>
      <p className="mt-1 text-sm text-gray-400">Your paired device is coming online - one sec.</p>
    </div>
  );
}

export function DevicesView() {
  const p = usePairing();
  const { device, deviceConnected, mirroring, busy, error } = p;
  const phone = usePhoneName();
  const pcName = usePcName("this PC");
  const mirror = useMirrorSession();
  const clip = useClipboardLabel();
  const [qrShown, setQrShown] = useState(false);
  const showcase = useSettingsStore((x) => x.phone_showcase);
  const { activeTab } = useTabs();
  const battery = useAncsStore((x) => x.batteryLevel);
  const model = useDeviceModel();

  const mirrorPhase = mirroring.phase === "connected" ? "Active" : mirroring.phase === "reconnecting" ? "Reconnecting…" : mirroring.paired ? "Paused" : "Off";
  const email = device?.user_email?.includes("@") ? device.user_email : null;
  const askUnpair = () => p.setDialog(true);
  const banners = <>{error && <ErrorBanner error={error} onRetry={p.retry} onDismiss={() => p.setError(null)} />}</>;
  const unpairDialog = p.dialog && device && <UnpairDialog phone={phone} busy={busy} onCancel={() => p.setDialog(false)} onUnpair={() => void p.unpair()} />;

  if (device && showcase && activeTab === "devices") {
    const deviceCard = (
      <ShowcaseDeviceCard phone={phone} email={email} connected={deviceConnected} busy={busy} mirrorActive={mirror.active} warning={p.warning} onUnpair={askUnpair} />
    );
    return (
      <>
        <h1 className="sr-only">Devices</h1>
        <ShowcaseLayout
          deviceCard={deviceCard}
          banner={error ? banners : null}
          deviceName={phone}
          batteryLevel={battery}
          wifiConnected={deviceConnected}
          btState={mirroring.phase === "connected" || mirroring.phase === "reconnecting" ? "active" : "off"}
          serverPort={p.port}
          mirrorActive={mirror.active}
          deviceModel={model}
        />
        {unpairDialog}
      </>
    );
  }

  return (
    <div className="mx-auto max-w-4xl p-6" data-testid="devices-view">
      <h1 className="sr-only">Devices</h1>
      {banners}

      {device ? (
        <div className="flex flex-col gap-5">
          {!mirror.active && (
            <PairedCard
              phone={phone}
              email={email}
              connected={deviceConnected}
              busy={busy}
              polling={p.polling}
              mirrorPhase={mirrorPhase}
              clipLabel={clip.label}
              warning={p.warning}
              onUnpair={askUnpair}
            />
          )}
          <ScreenMirrorPanel connected={deviceConnected} mirrorActive={mirror.active} port={p.port} />
        </div>
      ) : p.isPaired ? (
        <ConnectingScreen />
      ) : (
        <PairingScreen
          pcName={pcName}
          qrShown={qrShown}
          onToggleQr={() => setQrShown((s) => !s)}
          busy={busy}
          payload={p.payload}
          errorMessage={error ? error.message : null}
          onGenerate={() => void p.generate()}
        />
      )}
      {unpairDialog}
    </div>
  );
}
