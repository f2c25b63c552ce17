// The scripted window.orvikShell: records every command and answers from a table. Injected before the
// pages' scripts run, like the desktop shell's bridge.
//
// Table entries: { value } resolves, { error } rejects, { sequence: [entry, ...] } answers in turn and
// repeats the last one, { hold: true } keeps the call pending until the test releases it.
export function installShell(config) {
  const answers = config.answers || {};
  const state = {
    calls: [],
    listeners: {},
    pending: [],
    answers,
    setAnswer(command, entry) {
      answers[command] = entry;
    },
    emit(event, payload) {
      for (const handler of state.listeners[event] || []) handler(payload);
    },
    release(command, entry) {
      const index = state.pending.findIndex((p) => p.command === command);
      if (index < 0) throw new Error('no pending call of ' + command);
      const [call] = state.pending.splice(index, 1);
      if ('error' in entry) call.reject(entry.error);
      else call.resolve(entry.value);
    },
    count(command) {
      return state.calls.filter((c) => c.command === command).length;
    },
  };
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__shell = state;
  if (config.noShell) return;
  window.orvikShell = {
    invoke(command, args) {
      state.calls.push({ command, args: clone(args) });
      let entry = answers[command];
      if (entry && Array.isArray(entry.sequence)) {
        entry = entry.sequence.length > 1 ? entry.sequence.shift() : entry.sequence[0];
      }
      if (!entry) return Promise.reject('unknown command ' + command);
      if (entry.hold) return new Promise((resolve, reject) => state.pending.push({ command, resolve, reject }));
      if ('error' in entry) return Promise.reject(entry.error);
      return Promise.resolve(clone(entry.value));
    },
    listen(event, handler) {
      if (config.failListen) return Promise.reject(config.failListen);
      (state.listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}
