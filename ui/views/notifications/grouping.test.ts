import { describe, expect, it } from "vitest";
import type { AncsNotification } from "../../stores/ancs";
import { displayAppName, groupByApp, notificationTime, relativeTime } from "./grouping";

const note = (uid: number, app: string, receivedAt: number, date = ""): AncsNotification => ({
  uid, app_id: app, app_name: app.toUpperCase(), title: "", subtitle: "", message: "", date, category: 0,
  received_at: receivedAt, positive_action_label: null, negative_action_label: null,
});

describe("notification time", () => {
  it.each([
    ["the phone's form, local time", "20250314T093005", new Date(2025, 2, 14, 9, 30, 5).getTime()],
    ["empty", "", 1_700_000_000_000],
    ["another shape", "2025-03-14T09:30:05", 1_700_000_000_000],
    ["a lower-case t", "20250314t093005", 1_700_000_000_000],
  ])("%s", (_n, date, t) => {
    expect(notificationTime({ date, received_at: 1_700_000_000 })).toBe(t);
  });
});

describe("relative time", () => {
  const S = 1000, M = 60 * S, H = 60 * M;
  it.each([
    [59 * S, "now"],
    [60 * S, "1m ago"],
    [59 * M + 59 * S, "59m ago"],
    [H, "1h ago"],
    [23 * H + 59 * M, "23h ago"],
    [24 * H, "1d ago"],
    [-5 * M, "now"],
  ])("%i ms old reads %s", (age, text) => {
    expect(relativeTime(1_000_000_000 - age, 1_000_000_000)).toBe(text);
  });
});

describe("grouping", () => {
  it("keeps an app's notifications together under its newest, newest first", () => {
    const list = [note(1, "a", 300), note(2, "b", 200), note(3, "a", 100), note(4, "c", 400)];
    const groups = groupByApp(list);
    expect(groups.map((g) => [g.appId, g.items.map((i) => i.uid), g.newest])).toEqual([
      ["c", [4], 400_000],
      ["a", [1, 3], 300_000],
      ["b", [2], 200_000],
    ]);
    expect(groups[1].appName).toBe("A");
  });

  it("sorts within a group by the phone's own time stamp", () => {
    const list = [note(1, "a", 500, "20250101T000000"), note(2, "a", 100, "20250102T000000")];
    expect(groupByApp(list)[0].items.map((i) => i.uid)).toEqual([2, 1]);
  });

  it("names the journal app", () => {
    expect(displayAppName("MOUserNotifications")).toBe("Journal");
    expect(displayAppName("Mail")).toBe("Mail");
  });
});
