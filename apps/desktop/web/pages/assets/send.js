// The two send screens: a personal account sends to e-mail addresses, an organisation
// member protects a file for a verified organisation.
import {
  appendAll, baseName, button, card, clearNode, commands, dropzone, el, errorPanel, facts, field,
  formatTime, icon, note, outside, outsideList, reveal, revealLabel, screenHead, shownText, takeFocus, textInput,
  toCommandError, uniqueId, visuallyHidden, withBusy,
} from "./components.js";

export const EXPIRY_CHOICES = Object.freeze([["Never", null], ["1 day", 86400], ["7 days", 7 * 86400], ["30 days", 30 * 86400]]);

export const ORG_EXPIRY_CHOICES = Object.freeze([
  ["1 day", 86400], ["7 days", 7 * 86400], ["30 days", 30 * 86400], ["90 days", 90 * 86400], ["Never", null],
]);

export const CLASSIFICATIONS = Object.freeze([null, "TLP:CLEAR", "TLP:GREEN", "TLP:AMBER", "TLP:AMBER+STRICT", "TLP:RED"]);

const nowSeconds = () => Math.floor(Date.now() / 1000);
const expiryFrom = (choices, index) => {
  const secs = choices[Number(index)]?.[1] ?? null;
  return secs === null ? null : nowSeconds() + secs;
};


function selectOf(labels, selected) {
  const list = el("select", null, ...labels.map((label, i) => el("option", { value: String(i) }, label)));
  list.value = String(selected);
  return list;
}

async function pickPath(kind) {
  try {
    return await commands.pick(kind);
  } catch {
    return null;
  }
}

// The drop area of both send screens; `choose` takes a picked path, or null when cancelled.
function inputDropzone(hint, choose) {
  return dropzone("Drop a file or folder here", hint, [
    button("Choose file…", async () => choose(await pickPath("send_file")), "primary"),
    button("Choose folder…", async () => choose(await pickPath("send_folder"))),
  ]);
}

function showChosen(area, path) {
  clearNode(area);
  appendAll(area, note(["Selected: ", outside(baseName(path))], "ok"), el("p", { class: "muted small mono" }, outside(path)));
}

// A result that replaces a whole screen keeps the screen's title above it.
function resultScreen(host, title, panel) {
  clearNode(host);
  appendAll(host, screenHead(title), panel);
  takeFocus(panel.querySelector("h3"));
}

function missingNote(items) {
  return note(`To continue, ${items.join(", ")}.`, "warn");
}


// ---------------------------------------------------------------------------
// Personal send

// Splits typed text into addresses at runs of white space, commas and semicolons.
export function splitAddresses(text) {
  return String(text).split(/[\s,;]+/).map((p) => p.trim()).filter((p) => p !== "");
}

function lookupProblem(err) {
  if (err.kind === "suspended") return "Couldn't check: your own account is suspended";
  if (err.kind === "invalid") return err.message;
  if (err.kind === "config") return "Not an email address";
  return "Couldn't check right now";
}

const TOGGLE = (title, hint) => {
  const box = el("input", { type: "checkbox" });
  const hintNode = el("span", { class: "muted small" }, hint);
  const row = el("label", { class: "toggle" }, box, el("span", null, el("strong", null, title), hintNode));
  return { box, hintNode, row };
};

export function renderSendPersonal(frame, host, preset) {
  let input = null;
  let checkCounter = 0;
  let viewCheck = null;
  let warnedSuspended = false;
  const entries = [];

  const chosen = el("div", { class: "chosen" });
  const accountWarning = el("div", { class: "stack-tight" });
  const chips = el("span", { class: "chips email-chips" });
  const address = el("input", {
    type: "email", id: uniqueId("addresses"), placeholder: "name@example.com", autocomplete: "off", spellcheck: "false",
  });
  // Not a label around the chips: a label's click goes to its first control, which would be
  // the first chip's remove button. A click on the box's free space types into the input.
  const box = el("div", { class: "email-input", onclick: (e) => {
    if (e.target === box || e.target === chips) address.focus();
  } }, chips, address);

  const approval = TOGGLE("Ask me before each open", "You get a request in this app and by email, and approve it here. Check it's really them first.");
  const oneTime = TOGGLE("One-time", "Each person can open it once. The same .kyv file won't open again for them.");
  const viewOnly = TOGGLE("View only", "Choose a file first.");
  const askKeep = TOGGLE("Let them ask to keep a copy", "They can ask in the viewer; you decide under Requests. If you allow it, they can save the file, and that can't be taken back.");
  approval.box.checked = true;
  oneTime.box.checked = true;
  viewOnly.box.disabled = true;
  askKeep.row.classList.add("toggle-sub");
  askKeep.box.disabled = true;
  askKeep.row.hidden = true;
  const controlWarning = el("div", { class: "stack-tight" });
  const expiry = selectOf(EXPIRY_CHOICES.map(([label]) => label), 0);
  const output = el("div", { class: "stack-tight" });

  function consistent() {
    const vo = viewOnly.box.checked;
    askKeep.box.disabled = !vo;
    if (!vo) askKeep.box.checked = false;
    askKeep.row.hidden = !vo;
    clearNode(controlWarning);
    if (vo && oneTime.box.checked && askKeep.box.checked) {
      controlWarning.appendChild(note("With one-time on, someone who has viewed the file once can't save a copy afterwards, even if you allow it. Turn one-time off if they should be able to ask later.", "warn"));
    }
  }
  for (const t of [viewOnly, askKeep, oneTime]) t.box.addEventListener("change", consistent);

  async function checkViewOnly(path) {
    checkCounter += 1;
    const mine = checkCounter;
    viewCheck = null;
    viewOnly.hintNode.textContent = "Checking…";
    viewOnly.box.disabled = true;
    viewOnly.box.checked = false;
    consistent();
    let answer = null;
    let failed = false;
    try {
      answer = await commands.viewCheck(path);
    } catch {
      failed = true;
    }
    if (mine !== checkCounter) return;
    if (failed) {
      viewOnly.hintNode.textContent = "This file can't be checked right now.";
    } else if (answer?.ok) {
      viewCheck = answer;
      viewOnly.box.disabled = false;
      viewOnly.hintNode.textContent = answer.office
        ? "They view it in this app but can't save, copy or print it. It's turned into a PDF on this computer for viewing; if you let them keep a copy, they get your original."
        : "They view it in this app but can't save, copy or print it.";
    } else {
      viewCheck = answer;
      viewOnly.hintNode.textContent = answer?.reason || "This file can't be sent view-only.";
    }
    consistent();
  }

  function choose(path) {
    if (path === null || path === undefined) return;
    input = String(path);
    showChosen(chosen, input);
    checkViewOnly(input);
    recheckMissing();
  }

  function drawChip(entry) {
    const found = Boolean(entry.contact);
    const tip = entry.problem ?? (found ? "Verified account" : "Checking…");
    const hadFocus = entry.chip?.contains(document.activeElement);
    const chip = el("span", { class: entry.problem ? "chip chip-email is-bad" : "chip chip-email", title: shownText(tip) },
      entry.problem ? icon("stop") : found ? icon("ok") : el("span", { class: "spinner", "aria-hidden": "true" }),
      el("span", null, outside(entry.address)),
      visuallyHidden(`: ${shownText(tip)}`),
      el("button", { type: "button", class: "chip-x", "aria-label": `Remove ${shownText(entry.address)}`, onclick: (e) => {
        e.stopPropagation();
        removeEntry(entry);
      } }, "×"));
    if (entry.chip) entry.chip.replaceWith(chip);
    entry.chip = chip;
    if (hadFocus) chip.querySelector(".chip-x").focus();
    return chip;
  }

  function removeEntry(entry) {
    const at = entries.indexOf(entry);
    if (at < 0) return;
    const hadFocus = entry.chip.contains(document.activeElement);
    entries.splice(at, 1);
    entry.chip.remove();
    if (hadFocus) {
      const next = entries[at] ?? entries[at - 1];
      (next ? next.chip.querySelector(".chip-x") : address).focus();
    }
    recheckMissing();
  }

  function addAddress(text) {
    if (entries.some((e) => e.address.toLowerCase() === text.toLowerCase())) return;
    const entry = { address: text, contact: null, problem: null, chip: null };
    entries.push(entry);
    chips.appendChild(drawChip(entry));
    recheckMissing();
    commands.lookup(text).then((contact) => {
      entry.contact = contact ?? {};
      drawChip(entry);
      recheckMissing();
    }, (e) => {
      const err = toCommandError(e);
      entry.problem = lookupProblem(err);
      if (err.kind === "suspended" && !warnedSuspended) {
        warnedSuspended = true;
        accountWarning.appendChild(errorPanel(err));
        reveal(accountWarning);
      }
      drawChip(entry);
      recheckMissing();
    });
  }

  function takeTyped() {
    const parts = splitAddresses(address.value);
    address.value = "";
    for (const part of parts) addAddress(part);
  }

  address.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === "," || e.key === " ") {
      e.preventDefault();
      takeTyped();
    } else if (e.key === "Backspace" && address.value === "" && entries.length) {
      removeEntry(entries[entries.length - 1]);
    }
  });
  address.addEventListener("input", () => {
    if (/[\s,;]/.test(address.value)) takeTyped();
  });
  address.addEventListener("blur", takeTyped);

  const missingItems = () => {
    const missing = [];
    if (input === null) missing.push("choose a file or folder");
    if (!entries.length) missing.push("add at least one email address");
    if (entries.some((e) => e.problem)) missing.push("remove the addresses marked in red");
    return missing;
  };
  // A shown list of what is missing follows the form, so it never names what is done.
  let missingShown = null;
  function recheckMissing() {
    if (!missingShown?.isConnected) return;
    const missing = missingItems();
    const next = missing.length ? missingNote(missing) : null;
    if (next) missingShown.replaceWith(next);
    else missingShown.remove();
    missingShown = next;
  }

  const send = button("Encrypt and send", async () => {
    clearNode(output);
    missingShown = null;
    takeTyped();
    const missing = missingItems();
    if (missing.length) {
      missingShown = missingNote(missing);
      output.appendChild(missingShown);
      reveal(output);
      return;
    }
    const viewOnlyOn = viewOnly.box.checked && viewCheck?.ok === true;
    const req = {
      input,
      to: entries.map((e) => e.address),
      require_approval: approval.box.checked,
      one_time: oneTime.box.checked,
      expires_at: expiryFrom(EXPIRY_CHOICES, expiry.value),
      view_only: viewOnlyOn,
      allow_share_requests: viewOnlyOn && askKeep.box.checked,
    };
    let result;
    try {
      result = await withBusy(send, "Encrypting…", () => commands.sendPersonal(req));
    } catch (e) {
      output.appendChild(errorPanel(toCommandError(e)));
      reveal(output);
      return;
    }
    frame.onFiles = null;
    resultScreen(host, "Send securely", personalResult(frame, result));
  }, "primary");

  frame.onFiles = (paths) => {
    if (paths.length) choose(paths[0]);
  };

  appendAll(host,
    screenHead("Send securely", "Encrypt a file or folder for specific people. Only they can open it, and only while you allow it."),
    card("What do you want to send?",
      inputDropzone("It's encrypted on this computer before it goes anywhere.", choose),
      chosen),
    card("Who can open it?", accountWarning,
      el("div", { class: "field" },
        el("label", { class: "field-label", for: address.id }, "Email addresses"),
        box,
        el("span", { class: "field-hint" }, "Press Enter after each one. They need an KYV account; the app checks each address and finds their keys."))),
    card("Your controls", approval.row, oneTime.row, viewOnly.row, askKeep.row, controlWarning,
      el("p", { class: "muted small" }, "View only stops saving, copying, printing and screenshots inside the KYV app. It can't stop someone photographing their screen, and it needs a Mac or Windows computer to view."),
      field("Stops opening after", expiry, "You can also revoke it or bring the date forward later, from History.")),
    el("div", { class: "actions actions-end" }, send),
    output);

  for (const to of preset?.to ?? []) {
    address.value = String(to);
    takeTyped();
  }
}

function personalResult(frame, result) {
  const name = baseName(result.path);
  const emails = (result.recipients ?? []).map((r) => r.email);
  const rules = result.rules ?? {};
  const yesNo = (v) => (v ? "Yes" : "No");
  const rows = [["File", outside(name)], ["For", el("span", null, ...outsideList(emails))], ["Ask me before each open", yesNo(rules.require_approval)],
    ["One-time", yesNo(rules.one_time)]];
  if (rules.view_only) rows.push(["View only", rules.allow_share_requests ? "Yes, they can ask to keep a copy" : "Yes"]);
  rows.push(["Stops opening", result.expires_at === null || result.expires_at === undefined ? "Never (you can revoke it)" : formatTime(result.expires_at)]);
  rows.push(["Protection", result.protection]);
  return el("div", { class: "panel panel-ok", role: "status" },
    el("div", { class: "panel-head" }, icon("ok"), el("h3", null, "Encrypted and ready to share")),
    facts(rows),
    el("p", null, "Now share ", outside(name), " any way you like: email, chat, a USB stick. It's useless to anyone but ",
      ...outsideList(emails), ", and you can change the rules or revoke it from History."),
    el("div", { class: "actions" },
      button(revealLabel(), () => commands.reveal(result.path).catch(() => {}), "primary"),
      button("See it in History", () => frame.go("file", result.artifact_id)),
      button("Send another", () => frame.go("send"))));
}

// ---------------------------------------------------------------------------
// Organisation protect-and-send

export function keyLabel(reference) {
  if (!reference) return "No key chosen";
  const text = String(reference);
  if (text.startsWith("keychain:")) {
    const rest = text.slice("keychain:".length);
    const last = rest.slice(rest.lastIndexOf("/") + 1);
    return `This computer's keychain key (${last.slice(0, 12)}…)`;
  }
  return text;
}

export function renderSendOrg(frame, host) {
  const prefs = frame.state?.prefs ?? {};
  let input = null;
  let recipient = null;
  let signingKey = prefs.signing_key ?? null;

  const chosen = el("div", { class: "chosen" });
  const orgInput = textInput({ placeholder: "e.g. example-corp" });
  const resultArea = el("div", { class: "stack-tight" });
  const policy = textInput({ placeholder: "e.g. incident-response" });
  policy.value = prefs.last_policy ?? "";
  const expiry = selectOf(ORG_EXPIRY_CHOICES.map(([label]) => label), 1);
  const classification = selectOf(CLASSIFICATIONS.map((c) => c ?? "None"), 0);
  const description = textInput({ placeholder: "Optional note shown to the recipient after opening", maxlength: 500 });
  const keyText = el("span", { class: "small mono" }, keyLabel(signingKey));
  const register = el("input", { type: "checkbox" });
  const message = el("div", { class: "stack-tight" });

  const choose = (path) => {
    if (path === null || path === undefined) return;
    input = String(path);
    showChosen(chosen, input);
  };

  let checking = 0;
  async function check(busy) {
    const id = orgInput.value.trim();
    recipient = null;
    clearNode(resultArea);
    if (!id) return;
    checking += 1;
    const mine = checking;
    let answer;
    try {
      const run = () => commands.recipient(id);
      answer = busy ? await withBusy(busy, "Checking…", run) : await run();
    } catch (e) {
      if (mine !== checking) return;
      const err = toCommandError(e);
      resultArea.appendChild(note(err.kind === "unavailable" ? "Can't reach the KYV service. Try again."
        : ["No verified organization \"", outside(id), "\"."], "stop"));
      return;
    }
    if (mine !== checking) return;
    if (answer?.can_receive) {
      recipient = answer;
      resultArea.appendChild(el("div", { class: "recipient" }, icon("ok"), el("strong", null, outside(answer.display_name)),
        el("span", { class: "muted" }, " · ", outside(answer.domain), " · verified by the registry")));
    } else {
      resultArea.appendChild(note([outside(answer?.display_name ?? id), " is registered but can't receive files yet (no key agent)."], "warn"));
    }
  }

  const checkBtn = button("Check", () => check(checkBtn));
  orgInput.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      check(checkBtn);
    }
  });
  orgInput.addEventListener("change", () => check(null));

  const recent = prefs.recent_recipients ?? [];
  const recentRow = recent.length
    ? el("div", { class: "chips" }, el("span", { class: "muted small" }, "Recent:"),
      ...recent.map((id) => el("button", { type: "button", class: "chip", onclick: () => {
        orgInput.value = id;
        check(null);
      } }, id)))
    : null;

  const chooseKey = button("Choose…", async () => {
    const path = await pickPath("signing_key");
    if (path === null || path === undefined) return;
    signingKey = String(path);
    keyText.textContent = keyLabel(signingKey);
  });

  const protect = button("Protect file", async () => {
    clearNode(message);
    const missing = [];
    if (input === null) missing.push("choose a file or folder");
    if (!recipient) missing.push("choose a verified recipient organization");
    if (!policy.value.trim()) missing.push("enter the recipient policy");
    if (!signingKey) missing.push("choose your signing key");
    if (missing.length) {
      message.appendChild(missingNote(missing));
      reveal(message);
      return;
    }
    const note_ = description.value.trim();
    const req = {
      input,
      recipient: recipient.org_id,
      policy: policy.value.trim(),
      expires_at: expiryFrom(ORG_EXPIRY_CHOICES, expiry.value),
      classification: CLASSIFICATIONS[Number(classification.value)] ?? null,
      description: note_ === "" ? null : note_,
      signing_key: signingKey,
      register: register.checked,
    };
    const shown = recipient;
    let result;
    try {
      result = await withBusy(protect, "Protecting…", () => commands.send(req));
    } catch (e) {
      message.appendChild(errorPanel(toCommandError(e)));
      reveal(message);
      return;
    }
    try {
      await frame.refreshState();
    } catch {
      // the result stands; the next draw reads the state again
    }
    frame.onFiles = null;
    resultScreen(host, "Protect & send", orgResult(frame, result, shown));
  }, "primary");

  frame.onFiles = (paths) => {
    if (paths.length) choose(paths[0]);
  };

  appendAll(host, el("div", { class: "stack" },
    screenHead("Protect & send", "Encrypt a file or folder so only the organization you choose can open it."),
    card("1. What do you want to protect?",
      inputDropzone("Folders are packed into one file and unpacked again for the recipient.", choose),
      chosen),
    card("2. Which organization receives it?",
      el("div", { class: "row" }, field("Organization ID", orgInput), checkBtn),
      el("p", { class: "field-hint" }, "Ask the recipient for their KYV organization ID."),
      recentRow,
      resultArea),
    card("3. Options",
      el("div", { class: "grid2" },
        field("Recipient policy", policy, "The recipient organization's policy that decides who may open it."),
        field("Expires after", expiry),
        field("Classification", classification),
        field("Note", description)),
      // Not a label: a click on the key's name must not press "Choose…".
      el("div", { class: "field" }, el("span", { class: "field-label" }, "Your organization's signing key"),
        el("div", { class: "row spread" }, keyText, chooseKey),
        el("span", { class: "field-hint" }, "Your keychain key (created on the Admin page), or a .sign.key file. Only a reference is remembered, never the key.")),
      el("label", { class: "check" }, register,
        el("span", null, "Record this file with the KYV service (needs administrator sign-in on the Admin page)"))),
    el("div", { class: "actions actions-end" }, protect),
    message));
}

function orgResult(frame, result, recipient) {
  const name = baseName(result.path);
  const displayName = recipient?.display_name ?? result.recipient_org;
  return el("div", { class: "panel panel-ok", role: "status" },
    el("div", { class: "panel-head" }, icon("ok"), el("h3", null, "Protected and ready to send")),
    facts([
      ["File", outside(name)],
      ["For", el("span", null, outside(displayName), " (", outside(result.recipient_org), ")")],
      ["Policy", outside(result.policy)],
      ["Expires", formatTime(result.expires_at)],
      ["Protection", result.protection],
      ["Recorded with service", result.registered ? "Yes" : "No"],
      ["Artifact ID", el("span", { class: "mono" }, result.artifact_id)],
    ]),
    el("p", null, "Send ", outside(name), " any way you like: email, chat or a file share. Only people at ", outside(displayName),
      " whom their policy allows can open it, after signing in."),
    el("div", { class: "actions" },
      button(revealLabel(), () => commands.reveal(result.path).catch(() => {}), "primary"),
      button("Protect another", () => frame.go("send"))));
}
