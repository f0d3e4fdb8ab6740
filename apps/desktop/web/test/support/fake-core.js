// A scripted stand-in for the core behind the command bridge: it records every call,
// answers from a script and emits events to whoever listens.

export class FakeCore {
  constructor() {
    this.calls = [];
    this.scripts = new Map();
    this.listeners = new Map();
    this.emitter = null;
  }

  // Every call of `name` answers `value`; a function is called with (args, core).
  answer(name, value) {
    this.scripts.set(name, { always: { value }, queue: this.queue(name) });
    return this;
  }

  // Every call of `name` fails with `error` (a record or a plain text).
  fail(name, error) {
    this.scripts.set(name, { always: { error }, queue: this.queue(name) });
    return this;
  }

  // The next calls of `name` answer these, in turn, before any standing answer.
  answerOnce(name, ...values) {
    this.entry(name).queue.push(...values.map((value) => ({ value })));
    return this;
  }

  failOnce(name, error) {
    this.entry(name).queue.push({ error });
    return this;
  }

  // The next call of `name` waits until the returned control settles it; `release()` settles
  // it as the standing answer would have, for the arguments it was called with.
  defer(name) {
    const control = {};
    const promise = new Promise((resolve, reject) => {
      control.resolve = resolve;
      control.reject = reject;
    });
    control.release = () => this.settle(this.scripts.get(name)?.always, control.args).then(control.resolve, control.reject);
    this.entry(name).queue.push({ value: (args) => {
      control.args = args;
      return promise;
    } });
    return control;
  }

  // `history` and `history_rows` as the core answers them, over a HistoryView ({ sent,
  // received }) or a function giving one for each read: a read for a tab keeps what it read
  // and answers the first window of that tab's files matching the filter; `history_rows`
  // answers any window of the kept read.
  answerHistory(source) {
    let kept = null;
    let reads = 0;
    this.answer("history", (args) => {
      const whole = typeof source === "function" ? source(args, this) : source;
      if (args.tab === undefined) return whole;
      reads += 1;
      kept = { view: reads, whole, haystacks: {} };
      return historyWindow(kept, { ...args, from: 0 });
    });
    this.answer("history_rows", (args) => {
      if (args.view !== kept?.view) throw appError("other", "History has changed since it was shown. Open History again to see it.");
      return historyWindow(kept, args);
    });
    return this;
  }

  // The rows the page asked for: every `history` and `history_rows` call's count.
  historyRowsAsked() {
    return this.calls.filter((c) => c.name === "history" || c.name === "history_rows")
      .reduce((sum, c) => sum + Math.min(c.args.count ?? 100, 500), 0);
  }

  queue(name) {
    return this.scripts.get(name)?.queue ?? [];
  }

  entry(name) {
    if (!this.scripts.has(name)) this.scripts.set(name, { always: null, queue: [] });
    return this.scripts.get(name);
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  async invoke(name, args) {
    this.calls.push({ name, args: structuredClone(args) });
    const script = this.scripts.get(name);
    const step = script?.queue.length ? script.queue.shift() : script?.always;
    if (!step) throw `Command ${name} not found`;
    return this.settle(step, args);
  }

  async settle(step, args) {
    if ("error" in step) throw step.error;
    return typeof step.value === "function" ? step.value(args, this) : step.value;
  }

  async listen(event, handler) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(handler);
    return () => this.listeners.get(event).delete(handler);
  }

  listenerCount(event) {
    return this.listeners.get(event)?.size ?? 0;
  }

  async emit(event, payload) {
    if (this.emitter) return this.emitter(event, payload);
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
    return undefined;
  }
}

export const appError = (kind, message = "", extra = {}) => ({
  kind, message, deny_reason: null, exit_code: kind === "unavailable" ? 3 : 2, path: null, ...extra,
});

const fileTitle = (f) => f.file_name || `File ${String(f.artifact_id).slice(0, 8)}…`;

// What a filter looks through, as the core builds it.
const HAYSTACKS = {
  sent: (f) => [fileTitle(f), ...(f.recipients ?? []).flatMap((r) => (r.email === null || r.email === undefined ? [r.account] : [r.email, r.account]))].join("\n"),
  received: (f) => [fileTitle(f), f.sender_email ?? "", f.sender].join("\n"),
};

function historyWindow(kept, { tab, from, count = 100, filter = "" }) {
  if (!Object.hasOwn(HAYSTACKS, tab)) throw appError("invalid", "unknown History tab");
  if (!Number.isInteger(count) || count < 0 || !Number.isInteger(from) || from < 0) throw appError("invalid", "bad window");
  const files = kept.whole[tab] ?? [];
  const text = String(filter).trim().toLowerCase();
  let matching = files;
  if (text) {
    kept.haystacks[tab] ??= files.map((f) => HAYSTACKS[tab](f).toLowerCase());
    matching = files.filter((_, i) => kept.haystacks[tab][i].includes(text));
  }
  return {
    view: kept.view, tab, total: files.length, count: matching.length, from,
    rows: matching.slice(from, from + Math.min(count, 500)),
  };
}
