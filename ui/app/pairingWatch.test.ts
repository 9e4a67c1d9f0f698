// The pairing watch and the account's stores, against a stand-in program
// (what it holds, the commands it gets) and a backend whose answers the test
// gives: the first look after sign-in, this PC's own row beside another PC's
// of the same account, and what a sign-out does to loads and channels in flight.

import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../shell";
import { supabase } from "../auth/client";
import { AccountScope } from "../auth/scope";
import { useDevices } from "../stores/connection";
import { useAncsStore } from "../stores/ancs";
import { useHistoryStore } from "../stores/history";
import { useMirrorStore } from "../stores/mirror";
import { useSettingsStore } from "../stores/settings";
import { firstLookVerdict, startPairingWatch } from "./sessionDuties";

const THIS_PC = "pc-this";
const commands: string[] = [];
let held: Array<{ paired_at: number }> = [];
setTransport({
  invoke: async (cmd) => {
    commands.push(cmd);
    if (cmd === "get_server_status") return { pc_uuid: THIS_PC };
    if (cmd === "get_settings") return { minimize_to_tray: true, auto_start: false, auto_sync_clipboard: true };
    return cmd === "get_paired_devices" ? held : null;
  },
  listen: () => () => undefined,
});

// The account's devices: this PC with its phone, and another PC with its own.
const ACCOUNT_DEVICES = [
  { id: "r1", device_uuid: "pc-other", device_type: "desktop", device_name: "Other PC", paired_to: "phone-other" },
  { id: "r2", device_uuid: "phone-other", device_type: "phone", device_name: "Other iPhone", paired_to: "pc-other" },
  { id: "r3", device_uuid: THIS_PC, device_type: "desktop", device_name: "This PC", paired_to: "phone-this" },
  { id: "r4", device_uuid: "phone-this", device_type: "phone", device_name: "This iPhone", paired_to: THIS_PC },
];
let namesFail = false;
const historyUrls: string[] = [];
// The backend's answers to the look, one per request; the last one repeats.
let answers: Array<string | null> = [];
let looks: string[] = [];
// Requests the test holds until it lets them go.
let holdRest: Promise<void> | null = null;
// Every request as "METHOD url".
const requests: string[] = [];
vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = decodeURIComponent(String(input instanceof Request ? input.url : input));
  requests.push(`${init?.method ?? (input instanceof Request ? input.method : "GET")} ${url}`);
  const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
  if (holdRest && url.includes("/rest/v1/")) await holdRest;
  if (url.includes("/rest/v1/user_settings")) return json({ desktop_auto_launch: true, global_clipboard_sync: false, desktop_minimize_to_tray: false });
  if (url.includes("/rest/v1/devices") && url.includes("select=paired_to")) {
    looks.push(url);
    const paired_to = answers.length > 1 ? answers.shift()! : answers[0];
    return json([{ paired_to }]);
  }
  if (url.includes("/rest/v1/devices") && url.includes("device_name")) {
    if (namesFail) return new Response(JSON.stringify({ message: "down" }), { status: 503, headers: { "content-type": "application/json" } });
    // The sign-in's read of the account's rows, which the first look takes: this PC's row says what the test answers.
    if (answers.length > 0) {
      looks.push(url);
      const paired_to = answers.length > 1 ? answers.shift()! : answers[0];
      return json(ACCOUNT_DEVICES.map((d) => (d.device_uuid === THIS_PC ? { ...d, paired_to } : d)));
    }
    return json(ACCOUNT_DEVICES);
  }
  if (url.includes("/rest/v1/devices")) return json(ACCOUNT_DEVICES);
  if (url.includes("/rest/v1/transfer_history")) {
    historyUrls.push(url);
    return json([]);
  }
  return json({});
});

// No realtime socket: each channel is a stand-in that the test can make report.
type Handler = (p: { new: Record<string, unknown> }) => void;
const channels: Array<{ name: string; filter: string; handler: Handler; removed: boolean }> = [];
vi.spyOn(supabase, "channel").mockImplementation((name: string) => {
  const entry = { name, filter: "", handler: (() => undefined) as Handler, removed: false };
  channels.push(entry);
  const ch = {
    on: (_kind: string, opts: { filter?: string }, handler: Handler) => ((entry.filter = opts.filter ?? ""), (entry.handler = handler), ch),
    // Joined at once, as a channel on a live socket is.
    subscribe: (joined?: (status: string) => void) => (queueMicrotask(() => joined?.("SUBSCRIBED")), ch),
    entry,
  };
  return ch as never;
});
vi.spyOn(supabase, "removeChannel").mockImplementation(async (ch) => ((ch as unknown as { entry: { removed: boolean } }).entry.removed = true, "ok"));

const seconds = (ms: number) => Math.floor(ms / 1000);
const settle = async (done: () => boolean = () => false, n = 40) => {
  for (let i = 0; i < n && !done(); i++) await new Promise((r) => setTimeout(r, 5));
};

describe("the first pairing look after sign-in", () => {
  afterEach(() => {
    commands.length = 0;
    held = [];
    answers = [];
    looks = [];
    channels.length = 0;
    holdRest = null;
  });

  const now = Date.now();
  it.each([
    ["nothing paired here", [], "nothing"],
    ["a pairing made after the look was asked", [{ paired_at: seconds(now) + 2 }], "keep"],
    ["a pairing in the second the look was asked", [{ paired_at: seconds(now) }], "keep"],
    ["a pairing whose own write may still be on its way", [{ paired_at: seconds(now) - 5 }], "recheck"],
    ["a pairing from before the grace", [{ paired_at: seconds(now) - 3600 }], "drop"],
  ] as const)("%s: %s", (_name, list, verdict) => expect(firstLookVerdict(list[0], now)).toBe(verdict));

  it.each([
    ["nothing paired here: nothing is unpaired or forgotten", () => [], [null], false],
    ["a phone paired in that moment stays paired", () => [{ paired_at: seconds(Date.now()) + 1 }], [null], false],
    ["a pairing the backend has since dropped is dropped", () => [{ paired_at: seconds(Date.now()) - 3600 }], [null], true],
    ["a pairing the backend still lists stays", () => [{ paired_at: seconds(Date.now()) - 3600 }], ["phone-1"], false],
  ] as const)("%s", async (_name, holding, backend, unpaired) => {
    held = [...holding()];
    answers = [...backend];
    const scope = new AccountScope("user-1");
    startPairingWatch(scope);
    await settle(() => looks.length === 1 && (backend[0] !== null || commands.includes("get_paired_devices")), 400);
    await settle(() => commands.includes("unpair_device"), 20);
    scope.dispose();
    // The look ran once, on the account's rows as the sign-in read them; it
    // judged by this PC's own row (the other PC's is paired whatever the case).
    expect(looks).toHaveLength(1);
    expect(looks[0]).toContain("user_id=eq.user-1");
    if (backend[0] === null) expect(commands).toContain("get_paired_devices");
    expect(commands.includes("unpair_device")).toBe(unpaired);
  });

  it("a pairing made just before the look is looked at again once its write has had time to land", async () => {
    // Made 1 to 2 s before the look; its write has 2.1 s to land.
    held = [{ paired_at: seconds(Date.now()) - 1 }];
    // The first answer is from before the program's write; the second has it.
    answers = [null, "phone-1"];
    const scope = new AccountScope("user-1");
    startPairingWatch(scope, 2_100);
    await settle(() => looks.length === 2, 600);
    await settle();
    scope.dispose();
    expect(looks).toHaveLength(2);
    expect(commands).not.toContain("unpair_device");
  });

  it("another PC of the account announcing itself with no phone leaves this PC's pairing alone; this PC's own row unpairs it", async () => {
    answers = ["phone-1"];
    const scope = new AccountScope("user-1");
    startPairingWatch(scope);
    await settle(() => looks.length === 1 && channels.some((c) => c.name === "desktop-pairing"), 400);
    const watch = channels.find((c) => c.name === "desktop-pairing")!;
    expect(watch.filter).toBe(`device_uuid=eq.${THIS_PC}`);
    watch.handler({ new: { device_type: "desktop", device_uuid: "pc-other", user_id: "user-1", paired_to: null } });
    expect(commands).not.toContain("unpair_device");
    watch.handler({ new: { device_type: "desktop", device_uuid: THIS_PC, user_id: "user-1", paired_to: null } });
    expect(commands.filter((c) => c === "unpair_device")).toHaveLength(1);
    scope.dispose();
    expect(watch.removed).toBe(true);
  });
});

describe("a sign-out while the account's loads are in flight", () => {
  afterEach(() => {
    commands.length = 0;
    channels.length = 0;
    holdRest = null;
  });

  it("the settings load applies nothing to the program and opens no channel", async () => {
    let release = () => undefined as void;
    holdRest = new Promise<void>((r) => (release = r));
    const scope = new AccountScope("user-1");
    // Its promise never settles once the scope is gone: nothing after the load runs.
    void useSettingsStore.getState().start(scope);
    await settle(() => commands.includes("sync_autostart_status"), 100);
    scope.dispose();
    release();
    await settle();
    for (const cmd of ["enable_autostart", "disable_autostart", "toggle_clipboard_sync", "set_minimize_to_tray"]) expect(commands).not.toContain(cmd);
    expect(channels.filter((c) => !c.removed)).toEqual([]);
  });

  it("the devices rows: the channel opened for the load closes with the scope, and the load's late answer names nothing", async () => {
    let release = () => undefined as void;
    holdRest = new Promise<void>((r) => (release = r));
    useDevices.setState({ pcName: null, phoneName: null });
    const scope = new AccountScope("user-1");
    useDevices.getState().start(scope);
    expect(channels.map((c) => c.name)).toEqual(["devices:user-1"]);
    scope.dispose();
    release();
    await settle();
    expect(channels.every((c) => c.removed)).toBe(true);
    expect(useDevices.getState().pcName).toBeNull();
  });

  it("the device names are this PC's and its phone's, and go with the scope", async () => {
    const scope = new AccountScope("user-1");
    useDevices.getState().start(scope);
    await settle(() => useDevices.getState().pcName !== null);
    expect(useDevices.getState()).toMatchObject({ pcName: "This PC", phoneName: "This iPhone" });
    scope.dispose();
    expect(useDevices.getState()).toMatchObject({ pcName: null, phoneName: null });
  });

  it("the next account's failed names load shows none of the last account's", async () => {
    useDevices.setState({ pcName: "Last PC", phoneName: "Last iPhone" });
    namesFail = true;
    const scope = new AccountScope("user-2");
    useDevices.getState().start(scope);
    await settle();
    namesFail = false;
    expect(useDevices.getState()).toMatchObject({ pcName: null, phoneName: null });
    scope.dispose();
  });

  it("the history is this PC's: loaded through its id, another PC's row from the channel left out", async () => {
    historyUrls.length = 0;
    const scope = new AccountScope("user-1");
    useHistoryStore.getState().start(scope);
    await settle(() => !useHistoryStore.getState().loading);
    expect(historyUrls[0]).toContain(`or=(sender_device.eq.${THIS_PC},receiver_device.eq.${THIS_PC})`);
    expect(useHistoryStore.getState().deviceMap).toEqual({ desktop: THIS_PC, phone: "phone-this" });
    const history = channels.find((c) => c.name.startsWith("history:"))!;
    const row = (id: string, sender: string, receiver: string) => ({ id, type: "clipboard", sender_device: sender, receiver_device: receiver, timestamp: new Date().toISOString() });
    (history.handler as (p: unknown) => void)({ eventType: "INSERT", new: row("theirs", "pc-other", "phone-other") });
    (history.handler as (p: unknown) => void)({ eventType: "INSERT", new: row("mine", THIS_PC, "phone-this") });
    expect(useHistoryStore.getState().rows.map((r) => r.id)).toEqual(["mine"]);
    scope.dispose();
  });

  it("Clear History deletes the rows the list shows: this PC's, never the other PC's", async () => {
    const scope = new AccountScope("user-1");
    useHistoryStore.getState().start(scope);
    await settle(() => !useHistoryStore.getState().loading);
    requests.length = 0;
    await useHistoryStore.getState().clearAll();
    const deletes = requests.filter((r) => r.startsWith("DELETE "));
    expect(deletes).toHaveLength(1);
    expect(deletes[0]).toContain("/rest/v1/transfer_history?");
    expect(deletes[0]).toContain("user_id=eq.user-1");
    expect(deletes[0]).toContain(`or=(sender_device.eq.${THIS_PC},receiver_device.eq.${THIS_PC})`);
    scope.dispose();
    // After the sign-out nothing more is deleted.
    requests.length = 0;
    await useHistoryStore.getState().clearAll();
    expect(requests).toEqual([]);
  });

  it("the account's devices rows are loaded once for the scope, and every reader gets this PC's from that one load", async () => {
    requests.length = 0;
    commands.length = 0;
    const scope = new AccountScope("user-1");
    // As the signed-in window starts them: the names, then the history, which uses the same rows.
    useDevices.getState().start(scope);
    useHistoryStore.getState().start(scope);
    await settle(() => !useHistoryStore.getState().loading && useDevices.getState().looks > 0);
    const deviceLoads = requests.filter((r) => r.startsWith("GET ") && r.includes("/rest/v1/devices"));
    expect(deviceLoads).toHaveLength(1);
    expect(commands.filter((c) => c === "get_server_status")).toHaveLength(1);
    expect(useDevices.getState()).toMatchObject({ pcId: THIS_PC, pcName: "This PC", phoneName: "This iPhone" });
    expect(useHistoryStore.getState().deviceMap).toEqual({ desktop: THIS_PC, phone: "phone-this" });
    scope.dispose();
  });

  it.each([
    ["notification mirroring", () => useAncsStore.getState(), "ancs-setting:"],
    ["the mirrored sound", () => useMirrorStore.getState(), "mirror-audio-setting:"],
  ] as const)("%s follows the account it is given: its channel goes with the scope, and the next account gets its own", async (_n, store, prefix) => {
    channels.length = 0;
    const first = new AccountScope("user-1");
    store().start(first);
    await settle(() => channels.some((c) => c.name === `${prefix}user-1`));
    first.dispose();
    expect(channels.filter((c) => c.name.startsWith(prefix)).map((c) => [c.name, c.removed])).toEqual([[`${prefix}user-1`, true]]);
    const second = new AccountScope("user-2");
    store().start(second);
    await settle(() => channels.some((c) => c.name === `${prefix}user-2`));
    expect(channels.filter((c) => c.name.startsWith(prefix) && !c.removed).map((c) => c.name)).toEqual([`${prefix}user-2`]);
    second.dispose();
  });
});
