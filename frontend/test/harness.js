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
  h.app = async (config, { query = '', ...options } = {}) => {
    const { page, problems } = await h.browser.open(h.server.url + query, {
      ...options,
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
export const release = (page, method) => page.evaluate((m) => window.__rt.release(m), method);
// The text of the message strip.
export const toastText = (page) => page.locator('#toast .toast-text').textContent();
// The name of the focused control as a person hears it, or "body".
export const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  return el.getAttribute('aria-label') || el.labels?.[0]?.textContent.trim() || el.textContent.trim();
});

// Locators of the list view, found as a person finds them.
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
export const row = (page, name) => page.locator('.network-row', { has: page.locator('.network-name', { hasText: exactly(name) }) });
export const toggle = (page, name) => row(page, name).locator('.row-toggle');
// Folds or unfolds a row the way most people do: a click on its name.
export const clickName = (page, name) => row(page, name).locator('.network-name').click();
export const expanded = async (page, name) => (await toggle(page, name).getAttribute('aria-expanded')) === 'true';
export const rowSwitch = (page, name) => page.getByRole('switch', { name: `Tarvenhold for ${name}` });
export const power = (page) => page.getByRole('switch', { name: 'Tarvenhold on this computer' });

// Opens every row and every "Help and details" fold, as a curious person would.
export async function openEverything(page) {
  for (const name of await page.locator('.network-row:not(.open) .network-name').allTextContents()) {
    await clickName(page, name);
  }
  const folds = page.locator('.help > .fold[aria-expanded=false]');
  while (await folds.count()) await folds.first().click();
}

// The accessibility tree as Chromium gives it to screen readers: every node
// with a role that isn't plain text, as { role, name, description, expanded }.
export async function axNodes(page) {
  const session = await page.context().newCDPSession(page);
  const { nodes } = await session.send('Accessibility.getFullAXTree');
  await session.detach();
  const skip = new Set(['generic', 'none', 'InlineTextBox', 'StaticText', 'LineBreak']);
  return nodes.filter((n) => !n.ignored && n.role?.value && !skip.has(n.role.value)).map((n) => {
    const expanded = n.properties?.find((p) => p.name === 'expanded')?.value.value;
    return { role: n.role.value, name: n.name?.value ?? '', description: n.description?.value ?? '', expanded };
  });
}
