// The page opened in an ordinary browser: no app runtime, so the sample data
// answers. Also the look's tokens, platforms and motion settings.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { harness } from './harness.js';

const h = harness();

const heading = (page) => page.locator('#view h1').first().textContent();
const rowNames = (page) => page.locator('.network-name').allTextContents();

describe('sample cases', () => {
  // [query, heading, check]
  const cases = [
    ['?sample=first', 'Connect this device to your business', async (page) => {
      assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 0);
      assert.equal(await page.getByLabel("This device's name").inputValue(), 'Market-Square-iMac');
    }],
    ['', 'Market-Square-iMac', async (page) => {
      assert.deepEqual(await rowNames(page), ['Corner Shop', 'Lakeside Bakery']);
      assert.deepEqual(await page.locator('.short').allTextContents(), ['Connected', 'Server offline']);
      assert.equal(await page.locator('.network-row[open]').count(), 0);
    }],
    ['?sample=nonsense', 'Market-Square-iMac', async (page) => {
      assert.deepEqual(await rowNames(page), ['Corner Shop', 'Lakeside Bakery']);
    }],
    ['?sample=server&os=windows', 'HEAD-OFFICE-PC', async (page) => {
      assert.equal(await page.locator('.status-line').textContent(), 'Branches can connect to this computer');
      assert.equal(await page.locator('.check-mark').count(), 3);
      assert.equal(await page.locator('.warning').count(), 1);
      assert.equal(await page.locator('.machine').count(), 5);
    }],
    ['?sample=down&os=windows', "Tarvenhold isn't running in the background", async (page) => {
      assert.ok(await page.getByRole('button', { name: 'Start Tarvenhold' }).isVisible());
    }],
    ['?sample=down', 'Connect this device to your business', async (page) => {
      assert.equal(await page.getByLabel("This device's name").inputValue(), 'MacBook');
    }],
    ['?sample=outdated', 'Market-Square-iMac', async (page) => {
      assert.equal(await page.locator('.notice span').textContent(),
        "Tarvenhold's background service is version 0.1.0. Update it to match this app (0.2.0).");
    }],
    ['?sample=unreachable', 'Market-Square-iMac', async (page) => {
      assert.equal(await page.locator('.status-line').textContent(), "Can't open Head Office PC");
      assert.ok(await page.getByRole('button', { name: 'Open Head Office PC' }).isEnabled());
    }],
    ['?sample=paused', 'Market-Square-iMac', async (page) => {
      assert.deepEqual(await page.locator('.short').allTextContents(), ['Off', 'Server offline']);
      assert.equal(await page.locator('.network-row.paused').count(), 1);
      assert.equal(await page.locator('.device .pill').textContent(), 'Online');
    }],
  ];

  for (const [query, expected, check] of cases) {
    it(`draws ${query || 'the default case'}`, async () => {
      const page = await h.sample(query);
      assert.equal(await heading(page), expected);
      await check(page);
      assert.ok(await page.evaluate(() => document.fonts.check('16px "Anek Latin"')), 'font loaded');
      assert.deepEqual(page.problems, [], 'console errors or refused loads');
      await page.close();
    });
  }

  it('offers Windows App instead of opening the server with noclient', async () => {
    const page = await h.sample('?noclient=1');
    await page.locator('.network-row summary .network-name').first().click();
    assert.equal(await page.locator('.actions button').first().textContent(), 'Get Windows App to open the server');
    assert.equal(await page.locator('.actions button', { hasText: /^Open / }).count(), 0);
    await page.close();
  });
});

describe('join form with the sample', () => {
  it('rewrites what is typed into the code and ID fields', async () => {
    const page = await h.sample('?sample=first');
    const code = page.getByLabel('Device code');
    const cases = [
      ['ht58 vkqc', 'HT58-VKQC'],
      ['ab12cd34ef56', 'AB12-CD34'],
      ['a-b c', 'ABC'],
      ['abcd', 'ABCD'],
      ['abcde', 'ABCD-E'],
      ['é1234567ü8', '1234-5678'],
    ];
    for (const [typed, shown] of cases) {
      await code.clear();
      await code.pressSequentially(typed);
      assert.equal(await code.inputValue(), shown, typed);
    }
    const id = page.getByLabel('Business ID');
    await id.pressSequentially('corner-shop');
    assert.equal(await id.inputValue(), 'CORNER-SHOP');
    await page.close();
  });

  it('names what is missing and puts the focus there', async () => {
    const page = await h.sample('?sample=first');
    const focused = () => page.evaluate(() => document.activeElement.name);
    const submit = page.getByRole('button', { name: 'Join business' });
    const error = page.locator('.form-error');
    await page.getByLabel('Device code').fill('AB12');
    await submit.click();
    assert.equal(await error.textContent(), 'Enter the Business ID.');
    assert.equal(await focused(), 'business');

    await page.getByLabel('Business ID').fill('CORNER-SHOP');
    await page.getByLabel('Device code').fill('AB12-CD3');
    await submit.click();
    assert.equal(await error.textContent(), 'Enter the whole device code, like HT58-VKQC.');
    assert.equal(await focused(), 'code');
    await page.close();
  });

  it('joins with the sample code and shows the refusal of any other', async () => {
    const page = await h.sample('?sample=first');
    const code = page.getByLabel('Device code');
    await page.getByLabel('Business ID').fill('CORNER-SHOP');
    await code.fill('HT58-VKQD');
    await page.getByRole('button', { name: 'Join business' }).click();
    assert.equal(await page.locator('form button[type=submit]').textContent(), 'Waiting for an administrator…');
    const error = page.locator('.form-error');
    await error.waitFor();
    assert.equal(await error.textContent(),
      "That device code isn't valid or has expired. Ask for a new one in the portal.");
    assert.ok(await page.locator('#toast').isHidden());

    await code.fill('HT58-VKQC');
    await page.getByRole('button', { name: 'Join business' }).click();
    await page.locator('#toast').waitFor();
    assert.equal(await page.locator('#toast').textContent(), 'Joined Corner Shop. Connecting now.');
    assert.ok(await error.isHidden());
    await page.close();
  });
});

describe('look', () => {
  const tokens = {
    '--ink': ['#172033', '#e8ecf3'],
    '--muted': ['#5b6578', '#9aa4b8'],
    '--paper': ['#f4f6f9', '#0f1522'],
    '--surface': ['#ffffff', '#161e2e'],
    '--line': ['#dde2ea', '#273248'],
    '--teal': ['#0e7c66', '#3cc0a4'],
    '--teal-strong': ['#0a6553', '#5fd3ba'],
    '--teal-soft': ['#e2f2ee', '#11352f'],
    '--marigold': ['#a86e06', '#e8b04a'],
    '--marigold-soft': ['#fbf0d9', '#3a2c12'],
    '--sindoor': ['#b33a26', '#f07a63'],
    '--sindoor-soft': ['#fbe6e1', '#3d1a14'],
    '--focus': ['#2f6fe4', '#7aa7ff'],
    '--radius': ['14px', '14px'],
    '--radius-sm': ['10px', '10px'],
  };

  for (const [scheme, column, primaryText] of [['light', 0, 'rgb(255, 255, 255)'], ['dark', 1, 'rgb(6, 32, 26)']]) {
    it(`takes the ${scheme} tokens when the system prefers ${scheme}`, async () => {
      const page = await h.sample('?sample=first', { media: { colorScheme: scheme } });
      const values = await page.evaluate((names) => {
        const style = getComputedStyle(document.documentElement);
        return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
      }, Object.keys(tokens));
      assert.deepEqual(values, Object.fromEntries(Object.entries(tokens).map(([n, v]) => [n, v[column]])));
      const button = page.getByRole('button', { name: 'Join business' });
      assert.equal(await button.evaluate((el) => getComputedStyle(el).color), primaryText);
      await page.close();
    });
  }

  it('carries a font whose width and weight both vary', async () => {
    const page = await h.sample('?sample=first');
    const widths = await page.evaluate(async () => {
      await document.fonts.ready;
      const measure = (stretch, weight) => {
        const span = document.createElement('span');
        span.textContent = 'Tarvenhold';
        span.style.position = 'absolute';
        document.body.append(span);
        span.style.fontStretch = stretch;
        span.style.fontWeight = weight;
        const width = span.getBoundingClientRect().width;
        span.remove();
        return width;
      };
      return [measure('75%', 400), measure('125%', 400), measure('100%', 100), measure('100%', 800)];
    });
    assert.ok(widths[1] > widths[0] * 1.2, `width axis: ${widths}`);
    assert.ok(widths[3] > widths[2], `weight axis: ${widths}`);
    await page.close();
  });

  it('leaves room for the macOS window buttons only on macOS', async () => {
    for (const [query, padding, mac] of [['?os=darwin', '84px', true], ['?os=windows', '18px', false], ['', '84px', true]]) {
      const page = await h.sample(query);
      assert.equal(await page.locator('.bar').evaluate((el) => getComputedStyle(el).paddingLeft), padding, query);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('mac')), mac, query);
      await page.close();
    }
  });

  for (const [motion, turning] of [['no-preference', true], ['reduce', false]]) {
    it(`${turning ? 'turns' : 'stills'} the busy spinner with motion ${motion}`, async () => {
      const page = await h.sample('?os=windows', { media: { reducedMotion: motion } });
      await page.locator('.network-row summary .network-name').first().click();
      await page.getByRole('button', { name: 'Open Head Office PC' }).click();
      const spinner = page.locator('.actions .spinner');
      await spinner.waitFor();
      assert.equal(await spinner.evaluate((el) => el.getAnimations().length > 0), turning);
      await page.close();
    });
  }
});
