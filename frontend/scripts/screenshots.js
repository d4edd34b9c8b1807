// Takes the screenshots for scripts/screenshots. The Windows platform is used
// (the product's home), so the header has no room for macOS window buttons.
// Each case at the window's default size (<case>-<scheme>.png) and at the
// smallest size it is made for (<case>-<scheme>-400x520.png), then a few
// moments after a step (a refused join, the Linux install hint) in light.
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { launch } from '../test/browser.js';
import { serve } from '../test/server.js';

const out = fileURLToPath(new URL('../../docs/screenshots/', import.meta.url));
const cases = ['first', 'branch', 'server', 'down', 'outdated', 'unreachable', 'paused'];
const sizes = [['', { width: 460, height: 680 }], ['-400x520', { width: 400, height: 520 }]];

// Some cases read better with a row open, as a user would have it.
const prepare = {
  paused: (page) => page.locator('.network-name', { hasText: 'Corner Shop' }).click(),
};

// A join the sample refuses, its cause open under Details.
async function refusedJoin(page) {
  await page.getByLabel('Business ID').fill('CORNER-SHOP');
  await page.getByLabel('Device code').fill('HT58-VKQC');
  await page.getByRole('button', { name: 'Join business' }).click();
  await page.locator('.form-error .details .fold').click();
  // As a reader sees it: the pointer gone, the focus on no control.
  await page.mouse.move(0, 0);
  await page.evaluate(() => document.activeElement?.blur());
}

// States that only show after a step, for the docs: light, at the window's
// default size. [file name, query, the step]
const moments = [
  ['join-unreachable-light', '?sample=first&os=windows&fail=unreachable', refusedJoin],
  ['join-refused-light', '?sample=first&os=windows&fail=refused', refusedJoin],
  ['linux-noclient-light', '?sample=branch&os=linux&noclient=1', async (page) => {
    await page.locator('.network-name', { hasText: 'Corner Shop' }).click();
    await page.getByRole('button', { name: 'Install a Remote Desktop client' }).first().click();
  }],
];

await mkdir(out, { recursive: true });
const server = await serve();
const browser = await launch();
try {
  for (const [suffix, viewport] of sizes) {
    for (const scheme of ['light', 'dark']) {
      for (const name of cases) {
        const { page, problems } = await browser.open(`${server.url}?sample=${name}&os=windows`, {
          media: { colorScheme: scheme, reducedMotion: 'reduce' }, viewport,
        });
        await prepare[name]?.(page);
        await page.evaluate(() => document.fonts.ready);
        await page.evaluate(() => document.activeElement?.blur());
        const file = `${out}${name}-${scheme}${suffix}.png`;
        await page.screenshot({ path: file });
        if (problems.length) throw new Error(`${name}: ${problems.join('; ')}`);
        console.log(`screenshots: ${file.slice(out.length)}`);
        await page.close();
      }
    }
  }
  for (const [name, query, step] of moments) {
    const { page, problems } = await browser.open(server.url + query, {
      media: { colorScheme: 'light', reducedMotion: 'reduce' }, viewport: sizes[0][1],
    });
    await step(page);
    await page.evaluate(() => document.fonts.ready);
    await page.evaluate(() => document.activeElement?.blur());
    await page.screenshot({ path: `${out}${name}.png` });
    if (problems.length) throw new Error(`${name}: ${problems.join('; ')}`);
    console.log(`screenshots: ${name}.png`);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
