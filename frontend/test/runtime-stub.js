// Stands in for the desktop app's runtime module in the page tests. It
// records every call, answers from window.__runtimeConfig (set before the page
// loads) and lets a test push snapshots, fail calls or hold them open:
//   __rt.push(snapshot), __rt.fail.Method = 'text', __rt.hold.add('Method'),
//   __rt.release('Method'), __rt.callsOf('Method').
const config = window.__runtimeConfig ?? {};
let listener = null;
const waiting = new Map();

const rt = {
  state: config.state ?? null,
  answers: config.answers ?? {},
  fail: config.fail ?? {},
  hold: new Set(config.hold ?? []),
  calls: [],
  push(snapshot) {
    rt.state = snapshot;
    listener?.(structuredClone(snapshot));
  },
  release(method) {
    const resolvers = waiting.get(method) ?? [];
    waiting.delete(method);
    for (const resolve of resolvers) resolve();
  },
  callsOf(method) {
    return rt.calls.filter((c) => c[0] === method).map((c) => c.slice(1));
  },
};
window.__rt = rt;

export function call(method, ...args) {
  rt.calls.push([method, ...structuredClone(args)]);
  const answer = () => {
    if (rt.fail[method]) throw new Error(rt.fail[method]);
    if (method === 'State') return structuredClone(rt.state);
    return structuredClone(rt.answers[method] ?? null);
  };
  if (!rt.hold.has(method)) return Promise.resolve().then(answer);
  return new Promise((resolve) => {
    waiting.set(method, [...(waiting.get(method) ?? []), resolve]);
  }).then(answer);
}

export function onState(callback) {
  listener = callback;
}
