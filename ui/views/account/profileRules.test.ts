import { describe, expect, it } from "vitest";
import { MAX_PICTURE_BYTES, USERNAME_RULE, needsReauth, objectOfUrl, passwordFormError, pictureObjectName } from "./profileRules";

describe("picture names", () => {
  it.each([
    ["Me.PNG", "u1-1700.png"],
    ["photo.", "u1-1700.jpg"],
    ["archive.tar.gz", "u1-1700.gz"],
    ["noextension", "u1-1700.noextension"],
    ["evil.p/../ng", "u1-1700.ng"],
  ])("%s", (file, name) => {
    expect(pictureObjectName("u1", 1700, file)).toBe(name);
  });
  it("names the old object by the address's last segment", () => {
    expect(objectOfUrl("http://127.0.0.1:1/storage/v1/object/public/pfp/u1-1700.png?t=1")).toBe("u1-1700.png");
    expect(MAX_PICTURE_BYTES).toBe(5 * 1024 * 1024);
  });
});

describe("username rule", () => {
  it.each([["ab", false], ["a.b", true], ["a-b", false], ["ann_lee.2", true], ["ünï", false]])("%s", (u, ok) => {
    expect(USERNAME_RULE.test(u)).toBe(ok);
  });
});

describe("password form", () => {
  const base = { email: "a@b.c", hasPassword: true, current: "old-pass-1", next: "new-pass-1", confirm: "new-pass-1" };
  it.each([
    ["no e-mail", { email: "" }, "No email on this account."],
    ["no current password", { current: "" }, "Enter your current password."],
    ["a password-less account needs none", { hasPassword: false, current: "" }, null],
    ["too short", { next: "short", confirm: "short" }, "Password must be at least 8 characters."],
    ["not matching", { confirm: "new-pass-2" }, "The two passwords do not match."],
    ["unchanged", { next: "old-pass-1", confirm: "old-pass-1" }, "New password must differ from the current one."],
    ["fine", {}, null],
  ])("%s", (_n, change, text) => {
    expect(passwordFormError({ ...base, ...change })).toBe(text);
  });
  it("knows when the service wants re-authentication", () => {
    expect(needsReauth({ code: "reauthentication_needed" })).toBe(true);
    expect(needsReauth({ message: "Password update Requires Reauthentication" })).toBe(true);
    expect(needsReauth({ code: "weak_password" })).toBe(false);
  });
});
