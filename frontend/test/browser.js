// Headless Chromium for the page tests: Debian's own build, a fresh profile
// per launch, and a guard that lets no request leave 127.0.0.1.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const args = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launch() {
  const profile = await mkdtemp(join(tmpdir(), 'tarvenhold-page-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 460, height: 680 },
  });
  const offsite = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1' || url.protocol === 'data:') return route.continue();
    offsite.push(url.href);
    return route.abort();
  });
  return {
    context,
    offsite,
    // A new tab with a record of everything that went wrong in it.
    async open(url, { init, media, clock, viewport, ready = true } = {}) {
      const page = await context.newPage();
      if (viewport) await page.setViewportSize(viewport);
      page.setDefaultTimeout(5000);
      const problems = [];
      page.on('console', (msg) => {
        if (msg.type() !== 'error') return;
        // An ordinary browser has no app runtime: that one miss is expected.
        const missingRuntime = msg.location().url.endsWith('/tarvenhold/runtime.js');
        if (!missingRuntime) problems.push(msg.text());
      });
      page.on('pageerror', (err) => problems.push(String(err)));
      if (media) await page.emulateMedia(media);
      if (clock) await page.clock.install();
      if (init) await page.addInitScript(init.script, init.arg);
      await page.goto(url);
      if (ready) await page.locator('#view > :not(.centred:has(.quiet))').first().waitFor();
      return { page, problems };
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
