// The look: colour tokens and their contrast, the font, platforms and motion
// settings, and the line that joins a network's machines.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { clickName, harness, openEverything } from './harness.js';

const h = harness();

describe('look', () => {
  const tokens = {
    '--ink': ['#172033', '#e8ecf3'],
    '--muted': ['#5b6578', '#9aa4b8'],
    '--paper': ['#f4f6f9', '#0f1522'],
    '--surface': ['#ffffff', '#161e2e'],
    '--line': ['#dde2ea', '#273248'],
    '--teal': ['#0c7461', '#3cc0a4'],
    '--teal-strong': ['#095d4d', '#5fd3ba'],
    '--teal-soft': ['#e2f2ee', '#11352f'],
    '--marigold': ['#946005', '#e8b04a'],
    '--marigold-soft': ['#fbf0d9', '#3a2c12'],
    '--sindoor': ['#b33a26', '#f07a63'],
    '--sindoor-soft': ['#fbe6e1', '#3d1a14'],
    '--focus': ['#2f6fe4', '#7aa7ff'],
    '--switch-off': ['#7b8497', '#6b7890'],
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
      await clickName(page, 'Corner Shop');
      await page.getByRole('button', { name: 'Open Head Office PC' }).click();
      const spinner = page.locator('.actions .spinner');
      await spinner.waitFor();
      assert.equal(await spinner.evaluate((el) => el.getAnimations().length > 0), turning);
      await page.close();
    });
  }

  // Every piece of text against what is behind it, as drawn: colours from the
  // computed styles, backgrounds composed up the tree, opacity multiplied in.
  // Text needs 4.5:1 (3:1 when large), marks and switch tracks 3:1.
  const contrastFaults = () => {
    const parse = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return [r, g, b, a];
    };
    const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];
    const luminance = (rgb) => rgb.slice(0, 3).map((c) => {
      const v = c / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    }).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    const opacity = (el) => {
      let value = 1;
      for (let e = el; e; e = e.parentElement) value *= Number(getComputedStyle(e).opacity);
      return value;
    };
    // What is painted behind el's content.
    const backdrop = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) layers.push(parse(getComputedStyle(e).backgroundColor));
      return layers.reverse().reduce((below, layer) => over(layer, below), [255, 255, 255, 1]);
    };
    const faults = [];
    const check = (el, fg, bg, need, what) => {
      const value = ratio(fg, bg);
      if (value < need) faults.push(`${what} "${el.textContent.trim().slice(0, 30)}" (${el.className}): ${value.toFixed(2)}`);
    };
    for (const el of document.querySelectorAll('body *')) {
      const box = el.getBoundingClientRect();
      if (box.width * box.height <= 1 || getComputedStyle(el).visibility !== 'visible') continue; // hidden, or for screen readers only
      if (el.closest('button:disabled, [aria-hidden=true]')) continue; // inactive controls need no contrast
      const style = getComputedStyle(el);
      const bg = backdrop(el);
      if (el.matches('.switch')) {
        check(el, over([...parse(style.backgroundColor).slice(0, 3), opacity(el)], backdrop(el.parentElement)),
          backdrop(el.parentElement), 3, 'switch track');
      }
      const hasText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim());
      if (!hasText) continue;
      const [r, g, b, a] = parse(style.color);
      const fg = over([r, g, b, a * opacity(el)], bg);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const mark = el.getAttribute('role') === 'img';
      check(el, fg, bg, mark || large ? 3 : 4.5, mark ? 'mark' : 'text');
    }
    return faults;
  };

  // Cases beyond the sample's first view: a refused join with its cause
  // open, and the Linux install hint open with the message strip showing.
  const shown = {
    'first&fail=unreachable': async (page) => {
      await failJoin(page);
      await page.locator('.form-error .details .fold').click();
    },
    'branch&os=linux&noclient=1': async (page) => {
      await page.getByRole('button', { name: 'Install a Remote Desktop client' }).first().click();
      await page.getByRole('button', { name: 'Copy' }).first().click();
      await page.locator('#toast').waitFor();
    },
  };

  for (const scheme of ['light', 'dark']) {
    it(`gives every text and switch enough contrast in the ${scheme} scheme`, async () => {
      for (const name of ['first', 'branch', 'server', 'down', 'outdated', 'unreachable', 'paused', ...Object.keys(shown)]) {
        const query = name.includes('os=') ? `?sample=${name}` : `?sample=${name}&os=windows`;
        const page = await h.sample(query, { media: { colorScheme: scheme, reducedMotion: 'reduce' } });
        await openEverything(page);
        await shown[name]?.(page);
        assert.deepEqual(await page.evaluate(contrastFaults), [], `${name} in ${scheme}`);
        await page.close();
      }
    });
  }
});

async function failJoin(page) {
  await page.getByLabel('Business ID').fill('CORNER-SHOP');
  await page.getByLabel('Device code').fill('HT58-VKQC');
  await page.getByRole('button', { name: 'Join business' }).click();
  await page.locator('.form-error').waitFor();
}

describe('small windows and names from outside', () => {
  // [what is shown, how to get there]
  const forms = [
    ['the first join', '?sample=first&os=windows'],
    ['a join while the service is stopped', '?sample=down'],
    ['another join', '?sample=branch', (page) => page.getByRole('button', { name: 'Join a network' }).click()],
    ['a refused join with its cause open', '?sample=first&fail=unreachable', async (page) => {
      await failJoin(page);
      await page.locator('.form-error .details .fold').click();
    }],
  ];
  for (const [label, query, prepare] of forms) {
    it(`keeps the join button in sight at 400 by 520: ${label}`, async () => {
      const page = await h.sample(query, { viewport: { width: 400, height: 520 } });
      await prepare?.(page);
      await page.evaluate(() => document.fonts.ready);
      const box = await page.locator('form button[type=submit]').evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, scrolled: document.getElementById('view').scrollTop };
      });
      assert.ok(box.top >= 48 && box.bottom <= 520, `the button is drawn from ${box.top} to ${box.bottom}`);
      if (!prepare) assert.equal(box.scrolled, 0);
      await page.close();
    });
  }

  for (const os of ['windows', 'linux']) {
    it(`keeps buttons on one line and names whole in a tooltip, with long and right-to-left names (${os})`, async () => {
      const page = await h.sample(`?sample=long&os=${os}&noclient=1`, { viewport: { width: 400, height: 520 } });
      await openEverything(page);
      await page.getByRole('button', { name: /^Leave The Old/ }).click(); // asks: "Yes, leave …" and Cancel
      if (os === 'linux') {
        for (const install of await page.getByRole('button', { name: 'Install a Remote Desktop client' }).all()) await install.click();
      }
      await page.evaluate(() => document.fonts.ready);
      const faults = await page.evaluate(() => {
        const found = [];
        const visible = (el) => el.getClientRects().length && !el.closest('[hidden]');
        for (const button of document.querySelectorAll('#view button:not(.power)')) {
          if (!visible(button)) continue;
          const style = getComputedStyle(button);
          const lines = (button.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom))
            / parseFloat(style.lineHeight === 'normal' ? style.fontSize : style.lineHeight);
          if (lines >= 1.9) found.push(`"${button.textContent.slice(0, 40)}" takes ${lines.toFixed(1)} lines`);
          if (button.getBoundingClientRect().right > document.documentElement.clientWidth) found.push(`"${button.textContent.slice(0, 40)}" runs out`);
        }
        for (const el of document.querySelectorAll('.clip, .network-name, .device-name')) {
          if (!visible(el)) continue;
          if (el.scrollWidth > el.clientWidth && el.title !== el.textContent) found.push(`"${el.textContent.slice(0, 40)}" is cut without a tooltip`);
        }
        return found;
      });
      assert.deepEqual(faults, []);
      await page.close();
    });
  }

  it('starts every right-to-left name at its right end, its first letters in sight', async () => {
    const page = await h.sample('?sample=long&os=windows', { viewport: { width: 400, height: 520 } });
    await openEverything(page);
    const names = await page.evaluate(() => {
      const rtl = /[\u0590-\u08ff]/;
      return [...document.querySelectorAll('#view *')].filter((el) => el.getClientRects().length
        && [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && rtl.test(n.data.trim()[0] ?? ''))).map((el) => {
        const text = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.trim());
        const range = document.createRange();
        const at = text.data.indexOf(text.data.trim()[0]);
        range.setStart(text, at);
        range.setEnd(text, at + 1);
        const first = range.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return {
          text: text.data.trim().slice(0, 12),
          direction: getComputedStyle(el).direction,
          inSight: first.left >= box.left - 0.5 && first.right <= box.right + 0.5,
        };
      });
    });
    assert.ok(names.length >= 4, `right-to-left names drawn: ${names.length}`); // the row, two machines, a fact
    for (const name of names) assert.deepEqual([name.direction, name.inSight], ['rtl', true], name.text);
    await page.close();
  });
});
