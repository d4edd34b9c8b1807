// One page server and one browser per test file; each test opens its own tab.
import { readFile } from 'node:fs/promises';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './browser.js';
import { serve } from './server.js';

export function harness({ runtime = false } = {}) {
  const h = { offsite: [], problems: [] };
  before(async () => {
    const stub = runtime ? await readFile(new URL('runtime-stub.js', import.meta.url), 'utf8') : undefined;
    h.server = await serve({ runtime: stub });
    h.browser = await launch();
    h.offsite = h.browser.offsite;
  });
  after(async () => {
    await h.browser?.close();
    await h.server?.close();
    assert.deepEqual(h.offsite, [], 'requests left 127.0.0.1');
    assert.deepEqual(h.problems.flat(), [], 'console errors, refused loads or uncaught errors in the page');
  });

  // Opens the page with the runtime stub answering from `config`
  // ({state, answers, fail, hold}) and returns the tab.
  h.app = async (config, { query = '', media, clock } = {}) => {
    const { page, problems } = await h.browser.open(h.server.url + query, {
      media, clock,
      init: { script: (c) => { window.__runtimeConfig = c; }, arg: config },
    });
    page.problems = problems;
    h.problems.push(problems);
    return page;
  };

  h.sample = async (query, options = {}) => {
    const { page, problems } = await h.browser.open(h.server.url + query, options);
    page.problems = problems;
    h.problems.push(problems);
    return page;
  };
  return h;
}

// Reads what the stub recorded for one method.
export const callsOf = (page, method) => page.evaluate((m) => window.__rt.callsOf(m), method);
export const push = (page, snapshot) => page.evaluate((s) => window.__rt.push(s), snapshot);
