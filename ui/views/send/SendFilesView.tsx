// The Send Files view: a staging list built from the pickers, drops and the
// Explorer hand-over, sent with Start; then the outgoing queue, polled once a
// second, with progress, speed and per-file controls.

import { useCallback, useEffect, useRef, useState } from "react";
import { useTabs } from "../../app/tabContext";
import { invoke } from "../../shell";
import { useConnectionStore, usePhoneName } from "../../stores/connection";
import { addPaths, swap } from "./queue";
import { DropCard, HowItWorks, QueueCard, ResultCard, StagingCard, TargetDeviceCard } from "./SendCards";
import { useOutgoingQueue, useSendHandOver, useSender, useTargetPhone, type SendResult } from "./useSendQueue";

export function SendFilesView() {
  const { activeTab, setActiveTab } = useTabs();
  const isConnected = useConnectionStore((s) => s.isConnected);
  const isPaired = useConnectionStore((s) => s.isPaired);
  const phone = usePhoneName();
  const [staged, setStaged] = useState<string[]>([]);
  const [result, setResult] = useState<SendResult | null>(null);

  const active = useRef(activeTab);
  active.current = activeTab;
  const connected = useRef(isConnected);
  connected.current = isConnected;
  const target = useTargetPhone();
  const targetRef = useRef(target);
  targetRef.current = target;

  const add = useCallback(
    (paths: string[]) => {
      if (paths.length === 0) return;
      setActiveTab("send");
      setStaged((l) => addPaths(l, paths));
    },
    [setActiveTab],
  );

  const { rows, speed, controls } = useOutgoingQueue(setResult);
  const highlight = useSendHandOver(add, active, setResult);
  const { sending, send } = useSender(connected, targetRef, setResult);

  // A result card goes after 6 s without a running send.
  useEffect(() => {
    if (!result || sending) return;
    const t = setTimeout(() => setResult(null), 6_000);
    return () => clearTimeout(t);
  }, [result, sending]);

  const start = () => {
    if (staged.length === 0 || !isConnected || sending) return;
    const taken = staged;
    setStaged([]);
    void send(taken);
  };

  const pick = (pickFolder: boolean) =>
    invoke<string[]>("pick_paths", { pickFolder })
      .then((l) => Array.isArray(l) && add(l))
      .catch(() => undefined);


  return (
    <div className="p-6" data-testid="send-view">
      <h1 className="mb-6 text-2xl font-bold text-white">Send Files</h1>
      <div className="grid gap-6 lg:grid-cols-2">
        <div className="flex flex-col gap-5">
          <DropCard highlight={highlight} isConnected={isConnected} onPick={(folder) => void pick(folder)} />
          {staged.length > 0 && (
            <StagingCard
              staged={staged}
              isConnected={isConnected}
              sending={sending}
              onClear={() => setStaged([])}
              onMove={(i, dir) => setStaged((l) => swap(l, i, dir))}
              onRemove={(p) => setStaged((l) => l.filter((x) => x !== p))}
              onStart={start}
            />
          )}
          {result && <ResultCard result={result} />}
        </div>

        <div className="flex flex-col gap-5">
          <TargetDeviceCard phone={phone} isPaired={isPaired} isConnected={isConnected} />
          {rows.length > 0 && <QueueCard rows={rows} speed={speed} {...controls} />}
          <HowItWorks />
        </div>
      </div>
    </div>
  );
}
