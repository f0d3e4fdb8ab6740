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

  // The next call of `name` waits until the returned control settles it.
  defer(name) {
    const control = {};
    const promise = new Promise((resolve, reject) => {
      control.resolve = resolve;
      control.reject = reject;
    });
    this.entry(name).queue.push({ value: () => promise });
    return control;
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
