// The page opened in an ordinary browser: no app runtime, so the sample data
// answers, and says so.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { clickName, harness, openEverything, toastText } from './harness.js';
import { joinFailures } from '../sample.js';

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
    ['', 'Market Square', async (page) => {
      assert.deepEqual(await rowNames(page), ['Corner Shop', 'Lakeside Bakery']);
      assert.deepEqual(await page.locator('.short').allTextContents(), ['Connected', 'Server offline']);
      assert.equal(await page.locator('.network-row[open]').count(), 0);
    }],
    ['?sample=nonsense', 'Market Square', async (page) => {
      assert.deepEqual(await rowNames(page), ['Corner Shop', 'Lakeside Bakery']);
    }],
    ['?sample=server&os=windows', 'Head Office PC', async (page) => {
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
    ['?sample=outdated', 'Market Square', async (page) => {
      assert.equal(await page.locator('.notice span').textContent(),
        "Tarvenhold's background service is version 0.1.0. Update it to match this app (0.2.0).");
    }],
    ['?sample=unreachable', 'Market Square', async (page) => {
      assert.equal(await page.locator('.status-line').textContent(), "Can't open Head Office PC");
      assert.ok(await page.getByRole('button', { name: 'Open Head Office PC' }).isEnabled());
    }],
    ['?sample=paused', 'Market Square', async (page) => {
      assert.deepEqual(await page.locator('.short').allTextContents(), ['Off', 'Server offline']);
      assert.equal(await page.locator('.network-row.paused').count(), 1);
      assert.equal(await page.locator('.device .pill').textContent(), 'Server offline');
    }],
    ['?sample=long', 'Market Square', async (page) => {
      assert.ok((await rowNames(page))[0].length >= 200);
      assert.equal(await page.locator('.network-name').nth(1).getAttribute('dir'), 'auto');
    }],
    ['?sample=many&os=linux', 'Market Square', async (page) => {
      assert.equal((await rowNames(page)).length, 20);
      assert.equal(await page.locator('.network-row.paused').count(), 5);
      assert.equal(await page.locator('.device-count').textContent(), '20 networks');
    }],
    ['?sample=branch&os=linux&noclient=1', 'Market Square', async (page) => {
      await clickName(page, 'Corner Shop');
      await page.getByRole('button', { name: 'Install a Remote Desktop client' }).first().click();
      assert.equal(await page.locator('.client-help code').first().textContent(), 'sudo apt install remmina');
    }],
    ['?sample=server&os=linux', 'Head Office PC', async (page) => {
      assert.match(await page.locator('.server-note').textContent(), /sudo adduser <name>/);
      assert.doesNotMatch(await page.locator('#view').textContent(), /Windows|\.ps1/);
    }],
  ];

  for (const [query, expected, check] of cases) {
    it(`draws ${query || 'the default case'}`, async () => {
      const page = await h.sample(query);
      assert.equal(await heading(page), expected);
      await check(page);
      assert.ok(await page.evaluate(() => document.fonts.check('16px "Anek Latin"')), 'font loaded');
      assert.equal(await page.locator('.bar').getByText('Sample data').textContent(), 'Sample data, not this computer');
      assert.deepEqual(page.problems, [], 'console errors or refused loads');
      await page.close();
    });
  }

  const all = ['first', 'branch', 'server', 'down', 'outdated', 'unreachable', 'paused', 'long'];

  it('fills every Help and details fold with its facts and nothing else', async () => {
    for (const name of all) {
      const page = await h.sample(`?sample=${name}&os=windows`);
      await openEverything(page);
      const folds = await page.locator('.help').evaluateAll((els) => els.map((el) => ({
        open: el.querySelector('.fold').getAttribute('aria-expanded') === 'true',
        stray: [...el.querySelector('.fold-body').childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.data.trim()).map((n) => n.data),
        text: el.innerText,
      })));
      for (const fold of folds) {
        assert.ok(fold.open, name);
        assert.deepEqual(fold.stray, [], `${name}: loose text in a fold`);
        assert.doesNotMatch(fold.text, /\b(false|true|undefined|null|NaN)\b/, name);
      }
      assert.doesNotMatch(await page.locator('#view').innerText(), /\b(false|true|undefined|null|NaN)\b/, name);
      await page.close();
    }
  });

  it('fits the small window in every case: no overflow, no clipped heading', async () => {
    for (const scheme of ['light', 'dark']) {
      for (const name of all) {
        for (const os of ['windows', 'darwin']) {
          const label = `${name} ${os} ${scheme}`;
          const page = await h.sample(`?sample=${name}&os=${os}`, {
            viewport: { width: 400, height: 520 }, media: { colorScheme: scheme },
          });
          await page.evaluate(() => document.fonts.ready);
          const firstHeading = await page.evaluate(() => {
            const view = document.getElementById('view').getBoundingClientRect();
            const heading = document.querySelector('#view h1').getBoundingClientRect();
            return heading.top >= view.top && heading.bottom <= view.bottom;
          });
          assert.ok(firstHeading, `${label}: the first heading is in sight`);
          await openEverything(page);
          const faults = await page.evaluate(() => {
            const found = [];
            const width = document.documentElement.clientWidth;
            if (document.documentElement.scrollWidth > width) found.push('the page scrolls sideways');
            const view = document.getElementById('view');
            if (view.scrollWidth > view.clientWidth) found.push('the view scrolls sideways');
            for (const el of document.querySelectorAll('body *')) {
              if (!el.getClientRects().length || el.closest('[hidden], .visually-hidden, svg')) continue;
              const box = el.getBoundingClientRect();
              if (box.right > width + 0.5 || box.left < -0.5) found.push(`${el.className || el.tagName} runs out of the window`);
            }
            for (const el of document.querySelectorAll('h1, h2, h3, .network-name, .brand-name, .sample-badge, label, .label')) {
              if (!el.getClientRects().length) continue;
              // A name from outside may be cut, with the whole of it in its tooltip.
              if (el.scrollWidth > el.clientWidth + 0.5 && el.title !== el.textContent) found.push(`${el.textContent} is cut off`);
            }
            return found;
          });
          assert.deepEqual(faults, [], label);
          await page.close();
        }
      }
    }
  });

  it('offers Windows App instead of opening the server with noclient', async () => {
    const page = await h.sample('?noclient=1');
    await clickName(page, 'Corner Shop');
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

  it('cleans a pasted code before it limits it', async () => {
    const page = await h.sample('?sample=first');
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
    const code = page.getByLabel('Device code');
    const cases = [
      [' HT58-VKQC ', 'HT58-VKQC'],
      ['HT58 - VKQC', 'HT58-VKQC'],
      ['\tht58\u00a0vkqc\n', 'HT58-VKQC'],
      ['HT58-VKQC-X2', 'HT58-VKQC'],
    ];
    for (const [pasted, shown] of cases) {
      await code.clear();
      await page.evaluate((text) => navigator.clipboard.writeText(text), pasted);
      await code.press('Control+V');
      assert.equal(await code.inputValue(), shown, JSON.stringify(pasted));
    }
    await page.getByLabel('Business ID').fill('CORNER-SHOP');
    await page.getByRole('button', { name: 'Join business' }).click();
    await page.locator('#toast').waitFor();
    assert.equal(await toastText(page), 'Joined Corner Shop. Connecting now.');
    await page.close();
  });

  it('keeps the caret where the person is typing', async () => {
    const page = await h.sample('?sample=first');
    // [field, what is typed, keys pressed after it, then typed, value shown, caret]
    const cases = [
      ['Device code', 'ht58vkqc', ['ArrowLeft', 'ArrowLeft', 'ArrowLeft'], 'x', 'HT58-VXKQ', 7],
      ['Device code', 'ht58vkqc', ['Home', 'ArrowRight'], 'z', 'HZT5-8VKQ', 2],
      ['Device code', 'ht58vk', ['ArrowLeft', 'ArrowLeft'], 'q', 'HT58-QVK', 6],
      // Backspace just after the hyphen takes the character before it.
      ['Device code', 'ht58vkqc', ['Home', ...Array(5).fill('ArrowRight'), 'Backspace'], '', 'HT5V-KQC', 3],
      // Delete just before the hyphen takes the character after it.
      ['Device code', 'ht58vkqc', ['Home', ...Array(4).fill('ArrowRight'), 'Delete'], '', 'HT58-KQC', 4],
      ['Device code', 'ht58vkqc', ['Home', ...Array(7).fill('ArrowRight'), 'Backspace'], '', 'HT58-VQC', 6],
      ['Business ID', 'corner-shop', ['Home', 'ArrowRight', 'ArrowRight', 'ArrowRight'], 'x', 'CORXNER-SHOP', 4],
      ['Business ID', 'corner', ['ArrowLeft', 'ArrowLeft', 'Backspace'], 'n', 'CORNER', 4],
    ];
    for (const [label, typed, keys, more, shown, caret] of cases) {
      const input = page.getByLabel(label);
      await input.clear();
      await input.pressSequentially(typed);
      for (const key of keys) await input.press(key);
      if (more) await input.pressSequentially(more);
      const at = await input.evaluate((el) => [el.selectionStart, el.selectionEnd]);
      assert.deepEqual([await input.inputValue(), at], [shown, [caret, caret]], `${label}: ${typed} ${keys.join(' ')} ${more}`);
    }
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
    assert.equal(await toastText(page), 'Joined Corner Shop. Connecting now.');
    assert.ok(await error.isHidden());
    await page.close();
  });

  it('shows the join at work: the prompt, then the service joining, then the new row', async () => {
    const page = await h.sample('?sample=first&os=linux');
    await page.getByLabel('Business ID').fill('corner-shop');
    await page.getByLabel('Device code').fill('HT58-VKQC');
    await page.evaluate(() => {
      window.__labels = [];
      new MutationObserver(() => {
        const text = document.querySelector('form button[type=submit]')?.textContent;
        if (text && text !== window.__labels.at(-1)) window.__labels.push(text);
      }).observe(document.getElementById('view'), { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole('button', { name: 'Join business' }).click();
    await page.locator('.list').waitFor();
    assert.deepEqual(await page.evaluate(() => window.__labels), ['Waiting for an administrator…', 'Joining CORNER-SHOP…']);
    await page.waitForFunction(() => document.activeElement?.dataset.focus === 'row:corner-shop.market-square');
    assert.equal(await toastText(page), 'Joined Corner Shop. Connecting now.');
    await page.close();
  });

  // Each cause a join can fail with: its first line shows, the rest only under Details.
  for (const [cause, text] of Object.entries(joinFailures)) {
    it(`shows a join that fails because of ${cause}`, async () => {
      const page = await h.sample(`?sample=first&os=linux&fail=${cause}`);
      await page.getByLabel('Business ID').fill('CORNER-SHOP');
      await page.getByLabel('Device code').fill('HT58-VKQC');
      await page.getByRole('button', { name: 'Join business' }).click();
      const error = page.locator('.form-error');
      await error.waitFor();
      const [first, ...rest] = text.split('\n');
      const sentence = await error.locator('.sentence').textContent();
      assert.equal(sentence, cause === 'old' ? "The Tarvenhold service isn't running." : first);
      assert.equal(await error.locator('.details').count(), rest.length ? 1 : 0);
      if (rest.length) assert.equal(await error.locator('.details-text').textContent(), rest.join('\n'));
      await page.close();
    });
  }
});
