// The page's link to the desktop app. The app serves /tarvenhold/runtime.js;
// an ordinary browser has nothing at that path, and only then does the page
// take the sample data instead. A runtime that is there but fails (a module
// that doesn't load, throws, lacks call or onState, or an answer other than
// 404 for the path) is the app's fault: the page must say so rather than
// show made-up businesses.

const RUNTIME = '/tarvenhold/runtime.js';

// { call, onState, sample } or { failed: text }.
export async function connect() {
  let runtime;
  try {
    runtime = await import(RUNTIME);
  } catch (err) {
    if (await absent()) {
      const sample = await import('./sample.js');
      return { call: sample.call, onState: sample.onState, sample: true };
    }
    return { failed: `loading the app's runtime: ${err instanceof Error ? err.message : String(err)}` };
  }
  if (typeof runtime.call !== 'function' || typeof runtime.onState !== 'function') {
    return { failed: "loading the app's runtime: it has no call or onState" };
  }
  return { call: runtime.call, onState: runtime.onState, sample: false };
}

// Absent means the server answered 404 for the runtime's path; a network
// failure or any other answer means it is there and broken.
async function absent() {
  try {
    const answer = await fetch(RUNTIME, { method: 'HEAD', cache: 'no-store' });
    return answer.status === 404;
  } catch {
    return false;
  }
}
