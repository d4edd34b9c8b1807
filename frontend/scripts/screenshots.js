// Takes the screenshots for scripts/screenshots. The Windows platform is used
// (the product's home), so the header has no room for macOS window buttons.
// Each case at the window's default size (<case>-<scheme>.png) and at the
// smallest size it is made for (<case>-<scheme>-400x520.png).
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
} finally {
  await browser.close();
  await server.close();
}
