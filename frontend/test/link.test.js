// How the page finds the app: the sample data only where there is no app
// runtime at all (an ordinary browser), and a plain failure view wherever a
// runtime is there but broken, so that nobody inside the app ever sees
// made-up businesses.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { launch } from './browser.js';
import { serve } from './server.js';

let browser;
let stub;
before(async () => {
  browser = await launch();
  stub = await readFile(new URL('runtime-stub.js', import.meta.url), 'utf8');
});
after(async () => {
  await browser?.close();
  assert.deepEqual(browser?.offsite ?? [], [], 'requests left 127.0.0.1');
});

const failed = "Tarvenhold couldn't start this window";

describe('link to the app', () => {
  // [what the app serves at /tarvenhold/runtime.js, runtime config, heading, cause shown under Help and details]
  const cases = [
    ['nothing (an ordinary browser)', undefined, null, 'Market Square', null],
    ['a server error', { status: 500, body: '' }, null, failed, "loading the app's runtime: "],
    ['a module that throws', 'throw new Error("the bridge is not bound");', null, failed,
      "loading the app's runtime: the bridge is not bound"],
    ['a module that does not parse', 'export const call = ;', null, failed, "loading the app's runtime: "],
    ['a module without onState', 'export function call() { return Promise.resolve(null); }', null, failed,
      "loading the app's runtime: it has no call or onState"],
    ['a runtime whose first State fails', () => stub, { fail: { State: 'Error: no window' } }, failed,
      'asking the app for its state: no window'],
  ];

  for (const [label, runtime, config, heading, cause] of cases) {
    it(`shows ${heading === failed ? 'that the window could not start' : 'the sample'} when the app serves ${label}`, async () => {
      const server = await serve({ runtime: typeof runtime === 'function' ? runtime() : runtime });
      let page;
      try {
        ({ page } = await browser.open(server.url, {
          init: config && { script: (c) => { window.__runtimeConfig = c; }, arg: config },
        }));
        assert.equal(await page.locator('#view h1').first().textContent(), heading);
        const badge = page.locator('.bar').getByText('Sample data');
        if (heading === failed) {
          assert.ok(await badge.isHidden());
          assert.doesNotMatch(await page.locator('body').innerText(), /Corner Shop|Lakeside Bakery|Head Office/);
          await page.getByText('Help and details').click();
          assert.ok((await page.locator('.failure').textContent()).startsWith(cause), await page.locator('.failure').textContent());
          assert.ok(await page.getByRole('button', { name: 'Try again' }).isVisible());
        } else {
          assert.ok(await badge.isVisible());
        }
      } finally {
        await page?.close();
        await server.close();
      }
    });
  }
});
