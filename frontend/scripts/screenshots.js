// Takes the screenshots for scripts/screenshots. The Windows platform is used
// (the product's home), so the header has no room for macOS window buttons.
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { launch } from '../test/browser.js';
import { serve } from '../test/server.js';

const out = fileURLToPath(new URL('../../docs/screenshots/', import.meta.url));
const cases = ['first', 'branch', 'server', 'down', 'outdated', 'unreachable', 'paused'];

// Some cases read better with a row open, as a user would have it.
const prepare = {
  branch: (page) => page.locator('.network-name', { hasText: 'Corner Shop' }).click(),
  paused: (page) => page.locator('.network-name', { hasText: 'Corner Shop' }).click(),
};

await mkdir(out, { recursive: true });
const server = await serve();
const browser = await launch();
try {
  for (const scheme of ['light', 'dark']) {
    for (const name of cases) {
      const { page, problems } = await browser.open(`${server.url}?sample=${name}&os=windows`, {
        media: { colorScheme: scheme, reducedMotion: 'reduce' },
      });
      await prepare[name]?.(page);
      await page.evaluate(() => document.fonts.ready);
      await page.evaluate(() => document.activeElement?.blur());
      const file = `${out}${name}-${scheme}.png`;
      await page.screenshot({ path: file });
      if (problems.length) throw new Error(`${name}: ${problems.join('; ')}`);
      console.log(`screenshots: ${file.slice(out.length)}`);
      await page.close();
    }
  }
} finally {
  await browser.close();
  await server.close();
}
