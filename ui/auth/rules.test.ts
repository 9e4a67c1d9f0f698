import { describe, expect, it } from "vitest";
import {
  BACKEND_UNREACHABLE, backendErrorText, cleanUsernameInput, passwordChecklist, passwordErrorText, registerFormError, signInErrorText, signUpErrorText, signUpMetadata,
  THROTTLE_START, throttleFailure, throttleTick, type RegisterForm, type Throttle, ruleErrorAfterEdit } from "./rules";

describe("password error wording", () => {
  it.each([
    [{ code: "reauthentication_not_valid" }, "That code is wrong or expired. Use the code from the newest email, or send a new one."],
    [{ message: "Code is INVALID" }, "That code is wrong or expired. Use the code from the newest email, or send a new one."],
    [{ message: "Nonce mismatch" }, "That code is wrong or expired. Use the code from the newest email, or send a new one."],
    [{ code: "reauthentication_needed" }, "For your security we need to confirm it is you. Send yourself a code and enter it here."],
    [{ message: "Email rate limit exceeded" }, "Too many emails went out for now. Wait about an hour, then try again. Your account is safe."],
    [{ code: "over_request_rate_limit" }, "Too many tries in a row. Wait a few minutes, then try again."],
    [{ message: "Too many requests" }, "Too many tries in a row. Wait a few minutes, then try again."],
    [{ code: "same_password" }, "That is already your password. Pick a new one."],
    [{ message: "New password should be different from the old password." }, "That is already your password. Pick a new one."],
    [{ code: "weak_password", message: "Password should be at least 6 characters." }, "Password should be at least 6 characters."],
    [{ code: "weak_password" }, "Use at least 8 characters."],
    [{ message: "Something else" }, "Something else"],
    [{}, "Could not save the password. Try again."],
  ])("%o reads %s", (error, text) => expect(passwordErrorText(error)).toBe(text));
});

describe("checklist", () => {
  it.each([
    ["", undefined, [false]],
    ["1234567", undefined, [false]],
    ["12345678", undefined, [true]],
    ["12345678", "12345678", [true, true]],
    ["12345678", "1234567", [true, false]],
    ["", "", [false, false]],
  ] as const)("%s / %s", (pw, confirm, met) => expect(passwordChecklist(pw, confirm).map((i) => i.met)).toEqual(met));
});

const form = (f: Partial<RegisterForm>): RegisterForm => ({ firstName: "", lastName: "", username: "ann_1", email: "a@b.co", password: "12345678", confirm: "12345678", ...f });

describe("register form", () => {
  it.each([
    [form({ username: "ab" }), "Username must be at least 3 characters"],
    [form({ username: "a".repeat(21) }), "Username must be 20 characters or less"],
    [form({ username: "ann!" }), "Username can only contain letters, numbers, and underscores"],
    [form({ email: "not-an-address" }), "Please enter a valid email address"],
    [form({ email: "a @b.co" }), "Please enter a valid email address"],
    [form({ password: "1234567", confirm: "1234567" }), "Password must be at least 8 characters."],
    [form({ confirm: "12345679" }), "Passwords do not match"],
    [form({}), null],
  ])("%o -> %s", (f, err) => expect(registerFormError(f)).toBe(err));

  const short = "Username must be at least 3 characters";
  it.each([
    ["the username filled in", short, form({}), null],
    ["the username still short", short, form({ username: "ab" }), short],
    ["the username fixed, the password now short", short, form({ password: "1234567", confirm: "1234567" }), null],
    ["nothing shown", null, form({ username: "ab" }), null],
  ])("a shown rule after an edit: %s", (_name, shown, f, kept) => expect(ruleErrorAfterEdit(shown, f)).toBe(kept));

  it("keeps only letters, digits and underscores while typing", () => {
    expect(cleanUsernameInput("John Doe!")).toBe("JohnDoe");
    expect(cleanUsernameInput("x".repeat(30))).toHaveLength(20);
  });

  it.each([
    [form({ username: "JohnDoe" }), { username: "johndoe", display_name: "johndoe" }],
    [form({ firstName: " Ann ", lastName: "" }), { username: "ann_1", first_name: "Ann", full_name: "Ann", display_name: "Ann" }],
    [form({ firstName: "", lastName: "Lee" }), { username: "ann_1", last_name: "Lee", full_name: "Lee", display_name: "Lee" }],
    [form({ firstName: "Ann", lastName: "Lee" }), { username: "ann_1", first_name: "Ann", last_name: "Lee", full_name: "Ann Lee", display_name: "Ann Lee" }],
  ])("metadata of %o", (f, meta) => expect(signUpMetadata(f)).toEqual(meta));

  it.each([
    [{ code: "weak_password", message: "" }, "Use at least 8 characters."],
    [{ message: "{}" }, "Could not create the account. Please try again in a moment."],
    [{ message: "[object Object]" }, "Could not create the account. Please try again in a moment."],
    [{ message: "User already registered" }, "User already registered"],
  ])("sign-up error %o", (e, text) => expect(signUpErrorText(e)).toBe(text));
});

describe("sign-in errors and the lock-out", () => {
  it.each([
    [{ message: "Invalid login credentials" }, "Incorrect email or password."],
    [{ message: "Email not confirmed" }, "Email not confirmed"],
    [{}, "Failed to sign in"],
  ])("%o", (e, text) => expect(signInErrorText(e)).toBe(text));

  it("locks after the fifth failure and counts afresh once the 30 s are over", () => {
    let t: Throttle = THROTTLE_START;
    const locked: boolean[] = [];
    for (let i = 0; i < 5; i++) {
      const r = throttleFailure(t);
      t = r.next;
      locked.push(r.lockedNow);
    }
    expect(locked).toEqual([false, false, false, false, true]);
    expect(t.lockLeft).toBe(30);
    for (let s = 0; s < 29; s++) t = throttleTick(t);
    expect(t).toEqual({ failures: 5, lockLeft: 1 });
    t = throttleTick(t);
    expect(t).toEqual({ failures: 0, lockLeft: 0 });
    expect(throttleFailure(t).lockedNow).toBe(false);
  });
});

describe("a backend that does not answer", () => {
  it.each([
    ["sign-in", () => signInErrorText({ message: "Failed to fetch" })],
    ["sign-up", () => signUpErrorText({ message: "TypeError: NetworkError when attempting to fetch resource." })],
    ["any other request", () => backendErrorText({ message: "Load failed" }, "Could not send the magic link.")],
  ])("%s says so in a whole sentence", (_name, text) => expect(text()).toBe(BACKEND_UNREACHABLE));
  it("keeps the backend's own text and the fallback otherwise", () => {
    expect(backendErrorText({ message: "Email not confirmed" }, "x")).toBe("Email not confirmed");
    expect(backendErrorText({ message: "" }, "Could not send the magic link.")).toBe("Could not send the magic link.");
  });
});
