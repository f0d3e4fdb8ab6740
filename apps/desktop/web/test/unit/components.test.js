import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, test } from "node:test";
import {
  SUPPORT_EMAIL, asSentence, baseName, callCommand, commands, describeError, formatSize, formatTime,
  revealLabel, setPersonalMode, showsDetails, shownText, stoppedText, toCommandError, withBusy,
} from "../../pages/assets/components.js";
import { FakeCore, appError } from "../support/fake-core.js";

const rec = (kind, message = "", extra = {}) => appError(kind, message, extra);

describe("describeError", () => {
  afterEach(() => setPersonalMode(false));

  const FIXED = [
    ["rejected", "stop", "This file can't be trusted", "It has been changed since it was sent, is damaged, or doesn't come from a verified organization. Nothing was decrypted and you weren't asked to sign in. Ask the sender to send it again."],
    ["expired", "stop", "This file has expired", "The sender set an expiry date that has passed. Ask them to send a new copy if you still need it."],
    ["unavailable", "warn", "Can't reach the KYV service", "The service or your organization's key agent didn't respond. Check your connection and try again. Nothing was decrypted."],
    ["login", "warn", "Sign-in didn't complete", "The sign-in was cancelled, timed out or was refused by your company login. You can try again."],
    ["not_logged_in", "info", "Administrator sign-in needed", "Sign in on the Admin page first, then try again."],
    ["account_exists", "info", "Your account is set up on another device", "Restore your backup to use it here, or reset your keys (files sent to your old keys can't be opened after a reset)."],
    ["suspended", "stop", "Your KYV account is suspended", `You can't send or open files, and files you sent can't be opened, until the suspension is lifted. Check your email for details, or write to ${SUPPORT_EMAIL} if you think this is a mistake.`],
    ["cancelled", "info", "Stopped waiting", "Nothing was decrypted. You can open the file again later; if the sender approves in the meantime, it opens straight away."],
    ["not_confirmed", "info", "Not confirmed", "Nothing was done. Confirm it's you with Touch ID, your computer's password or Windows Hello to continue."],
    ["view_unsupported", "stop", "This computer can't show view-only files", "View-only files are only shown where the app can keep the window out of screenshots and recordings, and this computer can't. Open the file on a Mac or a Windows computer. Nothing was decrypted."],
    ["not_configured", "info", "Set up needed", "Finish setup first."],
  ];

  test("kinds with a fixed text", () => {
    for (const [kind, tone, title, body] of FIXED) {
      assert.deepEqual(describeError(rec(kind, "raw core text")), { tone, title, body }, kind);
    }
  });

  test("denied, by deny reason", () => {
    const cases = [
      ["already_opened", "You've already opened this file", "The sender made it one-time: it opens once for each person. Use the copy you saved, or ask the sender to send it again."],
      ["unfinished_open", "Your earlier open of this file didn't finish", "Velmora stopped before the file was saved, and the sender made it one-time, so it can't be opened again. The sender can send it to you again."],
      ["view_only", "This file is view-only", "The sender only lets you view it, so it can't be saved as a file. Ask them to allow sharing if you need a copy."],
      ["declined", "The sender declined", "The sender didn't approve opening this file. Nothing was decrypted. Contact them if you think this was a mistake."],
      ["expired_or_revoked", "Access to this file has ended", "The file has been revoked or has expired. Nothing was decrypted."],
    ];
    const other = ["You're not allowed to open this file", "You signed in, but your organization's policy doesn't allow your account to open this file. Nothing was decrypted. If you think you should have access, contact your administrator."];
    for (const reason of ["not_authorized", "unavailable", "invalid_request", null, "toString"]) cases.push([reason, ...other]);
    for (const [reason, title, body] of cases) {
      assert.deepEqual(describeError(rec("denied", "access denied", { deny_reason: reason })), { tone: "stop", title, body }, String(reason));
    }
  });

  test("texts built from the record", () => {
    const cases = [
      [rec("not_recipient", "this artifact is addressed to acme, not to your organization (globex)"),
        "stop", "This file wasn't sent to your organization",
        "It's addressed to acme, not to your organization (globex). Only the organization it was sent to can open it."],
      [rec("not_recipient", "THIS ARTIFACT IS for someone else"), "stop", "This file wasn't sent to your organization",
        "It's for someone else. Only the organization it was sent to can open it."],
      [rec("not_recipient", "addressed elsewhere"), "stop", "This file wasn't sent to your organization",
        "addressed elsewhere. Only the organization it was sent to can open it."],
      [rec("output_exists", "x", { path: "/home/ana/report.pdf" }), "info", "A file with this name is already there",
        "/home/ana/report.pdf already exists and is never overwritten. Choose another folder to save into."],
      [rec("output_exists", "x"), "info", "A file with this name is already there",
        "The destination already exists and is never overwritten. Choose another folder to save into."],
      [rec("config", "service url must use https"), "warn", "Check the details", "Service url must use https."],
      [rec("config", "is this right?"), "warn", "Check the details", "Is this right?"],
      [rec("invalid", "names are 1 to 64 characters"), "warn", "The service didn't accept this", "Names are 1 to 64 characters."],
      [rec("io", "no such file: /tmp/a.kyv"), "warn", "A file problem occurred", "no such file: /tmp/a.kyv"],
      [rec("other", "the bridge broke"), "warn", "Something went wrong", "the bridge broke"],
      [rec("brand_new_kind", "from a newer core"), "warn", "Something went wrong", "from a newer core"],
      [rec("constructor", "a prototype name"), "warn", "Something went wrong", "a prototype name"],
    ];
    for (const [record, tone, title, body] of cases) {
      assert.deepEqual(describeError(record), { tone, title, body }, record.message);
    }
  });

  test("cases the core reports under a broader kind read as what they are, with the raw text under Details", () => {
    const cases = [
      [rec("rejected", "artifact rejected: integrity verification failed: not an KYV file (bad magic bytes)"),
        "This isn't a sealed file", /^It isn't a \.kyv file/],
      [rec("invalid", "wrong recovery password, or not an KYV backup"), "The recovery password didn't open this backup", /^Check the recovery password/],
      [rec("config", "the system keychain is unavailable: org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets was not provided"),
        "The system keyring is locked or missing", /^Velmora keeps your keys in the system keyring.*Unlock it/],
      [rec("other", "reading the keychain: Cannot get secret of a locked object"), "The system keyring is locked or missing", /Unlock it/],
      [rec("other", "Your history is too long to show here."), "Your history is too long to show here", /^This account has sent and received more files/],
    ];
    for (const [record, title, body] of cases) {
      const shown = describeError(record);
      assert.equal(shown.title, title, record.message);
      assert.match(shown.body, body);
      assert.doesNotMatch(shown.body, /DBus|freedesktop/);
      assert.equal(showsDetails(record, shown.body), record.kind !== "rejected");
    }
    // The sender's own refusals before anything is sealed are not the service's.
    for (const [message, title] of [
      ["Names beginning with a dot can't be sent: rename .bashrc first", "Rename it before sending"],
      ["Names with ? in them can't be sent: rename why?.txt first", "Rename it before sending"],
      ["cannot send /home/ana/pipe: it is a named pipe; only regular files and folders can be sent", "Only files and folders can be sent"],
      ["/home/ana/log.txt changed while it was being sealed, so nothing was sent: wait until nothing is writing to it, then send it again",
        "The file changed while it was being sealed"],
    ]) {
      assert.deepEqual(describeError(rec("invalid", message)), { tone: title.startsWith("Rename") ? "info" : "warn", title, body: asSentence(message) });
    }
    for (const [record, title] of [[rec("rejected", "artifact rejected: signature invalid"), "This file can't be trusted"],
      [rec("invalid", "choose a stronger password: too short"), "The service didn't accept this"],
      [rec("config", "keychain: is fine"), "Check the details"]]) {
      assert.equal(describeError(record).title, title, "other texts keep their kind's wording");
    }
  });

  test("personal mode changes two texts only", () => {
    setPersonalMode(true);
    assert.deepEqual(describeError(rec("not_recipient", "this artifact is addressed to x")), {
      tone: "stop", title: "This file wasn't sent to you",
      body: "Only the people it was sent to can open it, each with their own account. Nothing was decrypted.",
    });
    assert.deepEqual(describeError(rec("denied", "", { deny_reason: "not_authorized" })), {
      tone: "stop", title: "You can't open this file",
      body: "The service didn't release it to your account. Nothing was decrypted. Ask the sender to check who they sent it to.",
    });
    assert.equal(describeError(rec("denied", "", { deny_reason: "unavailable" })).title, "You're not allowed to open this file");
    assert.equal(describeError(rec("denied", "", { deny_reason: "declined" })).title, "The sender declined");
    setPersonalMode(false);
    assert.equal(describeError(rec("denied", "", { deny_reason: "not_authorized" })).title, "You're not allowed to open this file");
  });
});

test("a refused write: the core's text, under a title for what the system said", () => {
  const cases = [
    ["There isn't enough free space in /home/ana/KYV to open report.kyv (1.0 GB needed, 200 MB free)", "Not enough free space",
      "There isn't enough free space in /home/ana/KYV to open report.kyv (1.0 GB needed, 200 MB free)."],
    ["There isn't enough free space in /home/ana/KYV to open report.kyv (1.0 GB needed, 0 bytes free). The key to the file had already been released: if it could be opened only once, ask the sender to send it again.",
      "Not enough free space",
      "There isn't enough free space in /home/ana/KYV to open report.kyv (1.0 GB needed, 0 bytes free). The key to the file had already been released: if it could be opened only once, ask the sender to send it again."],
    ["Your disk quota is used up, so there isn't room in /home/ana to seal data (3.0 MB needed)", "Your disk quota is full",
      "Your disk quota is used up, so there isn't room in /home/ana to seal data (3.0 MB needed)."],
    ["/media/usb is on a read-only disk, so nothing can be written there to open a.kyv", "This folder can't be written to",
      "/media/usb is on a read-only disk, so nothing can be written there to open a.kyv."],
    ["You don't have permission to write in /srv, so it can't be used to seal a.pdf", "This folder can't be written to",
      "You don't have permission to write in /srv, so it can't be used to seal a.pdf."],
    ["The disk holding /mnt/x reported an input/output error while trying to open a.kyv", "The disk reported an error",
      "The disk holding /mnt/x reported an input/output error while trying to open a.kyv."],
    ["Writing in /mnt/x failed while trying to open a.kyv: File too large", "The file couldn't be written",
      "Writing in /mnt/x failed while trying to open a.kyv: File too large."],
  ];
  for (const [message, title, body] of cases) {
    const record = rec("write_failed", message);
    assert.deepEqual(describeError(record), { tone: "warn", title, body }, message);
    assert.equal(showsDetails(record, body), false, "the body is the core's text already");
  }
});

test("the Details rule", () => {
  const cases = [
    [rec("config", "lower case, no stop"), true],
    [rec("config", "Already a sentence."), false],
    [rec("invalid", "Asked?"), false],
    [rec("io", "disk full"), false],
    [rec("other", "anything"), false],
    [rec("unknown_kind", "anything"), false],
    [rec("rejected", "signature mismatch"), false],
    [rec("not_recipient", "this artifact is addressed to x"), false],
    [rec("unavailable", "connection refused"), true],
    [rec("suspended", ""), true],
    [rec("denied", "access denied: declined", { deny_reason: "declined" }), true],
  ];
  for (const [record, shown] of cases) {
    assert.equal(showsDetails(record, describeError(record).body), shown, `${record.kind}: ${record.message}`);
  }
});

describe("formatters", () => {
  test("formatSize", () => {
    const cases = [[0, "0 bytes"], [1023, "1023 bytes"], [1024, "1.0 KB"], [1536, "1.5 KB"],
      [1024 ** 2 * 5.25, "5.3 MB"], [1024 ** 3, "1.0 GB"], [1024 ** 4, "1.0 TB"], [1024 ** 5, "1024.0 TB"]];
    for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, String(bytes));
  });

  test("formatTime", () => {
    assert.equal(formatTime(null), "Never");
    assert.equal(formatTime(undefined), "Never");
    const epoch = new Date(0).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
    assert.equal(formatTime(0), epoch);
    assert.notEqual(formatTime(0), "Never");
    assert.equal(formatTime(1_800_000_000), new Date(1_800_000_000_000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }));
  });

  test("baseName", () => {
    const cases = [["/", "/"], ["", ""], ["/home/ana/report.kyv", "report.kyv"], ["C:\\Users\\ana\\a.kyv", "a.kyv"],
      ["/home/ana/folder/", "folder"], ["mixed/path\\name.kyv", "name.kyv"], ["plain.kyv", "plain.kyv"]];
    for (const [path, name] of cases) assert.equal(baseName(path), name, path);
  });

  test("revealLabel follows the user agent", (t) => {
    const cases = [["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Show in Finder"],
      ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Show in Explorer"],
      ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Show in folder"]];
    const saved = Object.getOwnPropertyDescriptor(globalThis, "navigator");
    t.after(() => {
      if (saved) Object.defineProperty(globalThis, "navigator", saved);
      else delete globalThis.navigator;
    });
    for (const [userAgent, label] of cases) {
      Object.defineProperty(globalThis, "navigator", { value: { userAgent }, configurable: true, writable: true });
      assert.equal(revealLabel(), label, userAgent);
    }
  });

  test("asSentence", () => {
    const cases = [["name missing", "Name missing."], ["Done.", "Done."], ["really?", "Really?"], ["stop!", "Stop!"], ["x", "X."]];
    for (const [text, sentence] of cases) assert.equal(asSentence(text), sentence, text);
  });
});

describe("command calls", () => {
  let core;
  beforeEach(() => {
    core = new FakeCore();
    globalThis.__KYV_TRANSPORT__ = core;
  });
  afterEach(() => {
    delete globalThis.__KYV_TRANSPORT__;
  });

  // The page-side table: names in table order with their argument keys.
  const TABLE = "state; take_pending; take_stopped; setup_verify (form); setup_save (form, replace); read_config_file (path); status (path); open (path, outputDir, devUser); recipient (org); send (req); login (devUser); logout; whoami; revoke (target); audit (limit); policies; onboard_register (req); onboard_complete (devUser, replace); onboard_cancel; admin_overview; update_org (form); add_admin (subject); remove_admin (subject); set_policy (name, policy); delete_policy (name); audit_page (limit, beforeSeq, event); export_audit (event); create_signing_key; import_signing_key; register_signing_public; export_encryption_key; activate_encryption_key; discard_pending_encryption_key; set_key_status (keyId, status); providers; sign_up (issuer, reset, devUser, replace); restore (issuer, password, devUser, replace); check_update; set_check_updates (on); install_update; set_presence (on, relockMinutes); lock_now; request_email_code (email, purpose); email_sign_up (form, reset, replace); email_restore (form, recoveryPassword, replace); reset_password (email, challenge, code, newPassword); change_password (current, new); password_strength (password, inputs); save_backup (password); account; account_name; set_account_name (first, last); lookup (email); send_personal (req); requests; approve (requestId); decline (requestId); history (tab, count, filter); history_rows (view, tab, from, count, filter); file (artifactId); update_file (artifactId, update); cancel_open; view_check (path); view_open (path); view_info (id); view_page (id, page, width); view_share (id, ask); view_save (id); view_close; set_output_dir; sign_out; pick (kind); reveal (path); open_document (path)"
    .split("; ").map((entry) => {
      const [, name, keys] = entry.match(/^(\w+)(?: \((.*)\))?$/);
      return { name, keys: keys ? keys.split(", ") : [] };
    });

  test("74 methods, each sending its command with its keys in order", async () => {
    assert.equal(TABLE.length, 74);
    assert.deepEqual(Object.keys(commands), TABLE.map(({ name }) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase())));
    for (const { name, keys } of TABLE) core.answer(name, null);
    for (const [method, { keys }] of Object.entries(commands).map(([m], i) => [m, TABLE[i]])) {
      await commands[method](...keys.map((k) => `v-${k}`));
    }
    assert.deepEqual(core.calls.map((c) => c.name), TABLE.map((t) => t.name));
    core.calls.forEach((call, i) => {
      assert.deepEqual(Object.keys(call.args), TABLE[i].keys, call.name);
      for (const key of TABLE[i].keys) assert.equal(call.args[key], `v-${key}`);
    });
  });

  test("null is sent, a left-out argument is absent", async () => {
    core.answer("open", { path: "/out/a.pdf" });
    assert.deepEqual(await commands.open("/in/a.kyv", null, "bob"), { path: "/out/a.pdf" });
    await commands.open("/in/a.kyv");
    await commands.open("/in/a.kyv", undefined, "bob");
    assert.deepEqual(core.callsOf("open"), [
      { path: "/in/a.kyv", outputDir: null, devUser: "bob" },
      { path: "/in/a.kyv" },
      { path: "/in/a.kyv", devUser: "bob" },
    ]);
    core.answer("state", {});
    await callCommand("state");
    assert.deepEqual(core.callsOf("state"), [{}]);
  });

  test("failures arrive as command error records", async () => {
    const record = { kind: "denied", message: "access denied: declined", deny_reason: "declined", exit_code: 1, path: null };
    core.failOnce("open", record);
    await assert.rejects(commands.open("/a.kyv"), (e) => e === record);
    core.failOnce("state", "invalid args `path` for command `status`: command status missing required key path");
    await assert.rejects(commands.state(), {
      kind: "other", message: "invalid args `path` for command `status`: command status missing required key path",
      deny_reason: null, exit_code: 2, path: null,
    });
    await assert.rejects(commands.whoami(), { kind: "other", message: "Command whoami not found", exit_code: 2 });
    delete globalThis.__KYV_TRANSPORT__;
    await assert.rejects(commands.state(), { kind: "other", exit_code: 2 });
  });
});

test("toCommandError", () => {
  const partial = { kind: "io", message: "gone" };
  assert.equal(toCommandError(partial), partial);
  assert.deepEqual(Object.keys(toCommandError(partial)), ["kind", "message"]);
  const other = (message) => ({ kind: "other", message, deny_reason: null, exit_code: 2, path: null });
  assert.deepEqual(toCommandError("plain text"), other("plain text"));
  assert.deepEqual(toCommandError(new Error("unexpected page data")), other("unexpected page data"));
  assert.deepEqual(toCommandError({ kind: "io" }), other("[object Object]"));
  assert.deepEqual(toCommandError(null), other("null"));
  assert.deepEqual(toCommandError(42), other("42"));
});

test("overlapping withBusy runs on one button give back its own label when the last ends", async () => {
  const btn = { textContent: "Load older", disabled: false };
  let first;
  let second;
  const a = withBusy(btn, "Loading…", () => new Promise((r) => { first = r; }));
  const b = withBusy(btn, "Loading…", () => new Promise((r) => { second = r; }));
  first();
  await a;
  assert.deepEqual([btn.textContent, btn.disabled], ["Loading…", true], "still busy while one runs");
  second();
  await b;
  assert.deepEqual([btn.textContent, btn.disabled], ["Load older", false]);
});

test("withBusy restores the button before passing the outcome on", async () => {
  const btn = { textContent: "Save", disabled: false };
  let seen;
  const answer = await withBusy(btn, "Saving…", async () => {
    seen = { ...btn };
    return 7;
  });
  assert.equal(answer, 7);
  assert.deepEqual(seen, { textContent: "Saving…", disabled: true });
  assert.deepEqual(btn, { textContent: "Save", disabled: false });
  await assert.rejects(withBusy(btn, "Saving…", async () => {
    throw rec("io", "disk full");
  }), (e) => {
    assert.deepEqual(btn, { textContent: "Save", disabled: false });
    return e.kind === "io";
  });
});

test("outside text shows controls and direction marks as a replacement and is cut to a display length", () => {
  assert.equal(shownText("invoice-2026\u202Efdp.exe"), "invoice-2026\uFFFDfdp.exe");
  assert.equal(shownText("a\u0000b\u001bc\u200fd\u2066e\u061cf"), "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf");
  assert.equal(shownText("Zoë 名前 עברית"), "Zoë 名前 עברית", "letters of any script stay");
  assert.equal(shownText(null), "");
  const long = shownText("😀".repeat(600));
  assert.equal([...long].length, 500);
  assert.ok(long.endsWith("😀…"), "cut between characters, never inside one");
});

test("what a stopped job left is told true to how far it got", () => {
  const cases = [
    [{ job: "open", name: "big.kyv", asked: true }, "Velmora stopped while opening big.kyv; the unfinished copy was removed."],
    [{ job: "send", name: "report.pdf", asked: false }, "Velmora stopped while sending report.pdf; nothing was sent."],
    [{ job: "send", name: "report.pdf", asked: true }, "Velmora stopped while sending report.pdf; the sealed file wasn't saved, so nobody has it. Send it again."],
    [{ job: "seal", name: "report.pdf", asked: false }, "Velmora stopped while sealing report.pdf; nothing was sent."],
    [{ job: "seal", name: "photos", asked: true }, "Velmora stopped while sealing photos; it may have been recorded with the KYV service, but the sealed file wasn't saved. Seal it again."],
    [{ job: "other", name: "", asked: false }, "Velmora stopped before it finished; the unfinished files were removed."],
    [{ job: "open", name: "", asked: false }, "Velmora stopped while opening a file; the unfinished copy was removed."],
  ];
  for (const [stopped, text] of cases) assert.equal(stoppedText(stopped), text, JSON.stringify(stopped));
});
