// The message strip, with the stand-in runtime.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { branch, snapshot } from './fixtures.js';
import { focused, harness, rowSwitch, toastText } from './harness.js';

const h = harness({ runtime: true });

describe('message strip', () => {
  it('shows the latest error and hides 7 seconds after it', async () => {
    const page = await h.app({ state: snapshot([branch()]), fail: { SetOn: 'first' } }, { clock: true });
    await rowSwitch(page, 'Corner Shop').click();
    await page.waitForFunction(() => document.querySelector('#toast .toast-text').textContent === 'First.');
    await page.clock.runFor(5000);
    await page.evaluate(() => { window.__rt.fail.SetOn = 'second'; });
    await rowSwitch(page, 'Corner Shop').click();
    await page.waitForFunction(() => document.querySelector('#toast .toast-text').textContent === 'Second.');
    await page.clock.runFor(6000);
    assert.ok(await page.locator('#toast').isVisible(), 'still shown 6 s after the latest message');
    await page.clock.runFor(1100);
    assert.ok(await page.locator('#toast').isHidden());
    await page.close();
  });

  it('keeps the last view when State fails', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    await page.evaluate(() => { window.__rt.fail.State = 'the Tarvenhold service isn\'t running'; });
    await rowSwitch(page, 'Corner Shop').click();
    await page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.equal(await toastText(page), "The Tarvenhold service isn't running.");
    assert.equal(await page.locator('.network-row').count(), 1);
    await page.close();
  });

  it('marks the kind of message, closes on request and never covers the footer', async () => {
    const many = Array.from({ length: 6 }, (_, i) => branch({ id: `b${i}`, businessName: `Shop ${i}` }));
    const page = await h.app({ state: snapshot(many), fail: { SetOn: 'the service answered 500' } },
      { viewport: { width: 400, height: 520 } });
    await rowSwitch(page, 'Shop 0').click();
    const strip = page.locator('#toast');
    await strip.waitFor();
    const icon = () => strip.locator('.toast-icon').evaluate((el) => getComputedStyle(el, '::before').content);
    assert.equal(await icon(), '"!"');

    await page.locator('#view').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    const footer = await page.locator('.footer').boundingBox();
    const version = await page.locator('.version').boundingBox();
    const box = await strip.boundingBox();
    assert.ok(version.y + version.height <= box.y, `the last line (${version.y + version.height}) ends above the strip (${box.y})`);
    assert.ok(footer.y + footer.height <= box.y);

    await page.getByRole('button', { name: 'Close message' }).click();
    assert.ok(await strip.isHidden());
    assert.equal(await focused(page), 'Tarvenhold for Shop 0', 'the focus goes back where it came from');

    await page.evaluate(() => { window.__rt.fail = {}; window.__rt.answers.Join = { businessName: 'Deli' }; });
    await page.getByRole('button', { name: 'Join a network' }).click();
    await page.getByLabel('Business ID').fill('DELI');
    await page.getByLabel('Device code').fill('AB12CD34');
    await page.getByRole('button', { name: 'Join business' }).click();
    await strip.waitFor();
    assert.equal(await icon(), '"✓"');
    await page.close();
  });

  it('shows the sentence of an error, its cause under Details, and keeps it while the cause is read', async () => {
    const page = await h.app({ state: snapshot([branch()]), fail: { SetOn: "couldn't switch Corner Shop off\nPUT /api/memberships/shop.till: 500" } },
      { clock: true });
    await rowSwitch(page, 'Corner Shop').click();
    const strip = page.locator('#toast');
    await strip.waitFor();
    assert.equal(await toastText(page), "Couldn't switch Corner Shop off.");
    const details = strip.locator('.details');
    assert.ok(await details.locator('.details-text').isHidden());
    await details.locator('.fold').click();
    assert.equal(await details.locator('.details-text').textContent(), 'PUT /api/memberships/shop.till: 500');
    await page.clock.runFor(15000);
    assert.ok(await strip.isVisible(), 'open details keep the strip');
    await page.getByRole('button', { name: 'Close message' }).click();

    await page.evaluate(() => { window.__rt.fail.SetOn = 'one line only'; });
    await rowSwitch(page, 'Corner Shop').click();
    await strip.waitFor();
    assert.equal(await toastText(page), 'One line only.');
    assert.ok(await details.isHidden(), 'no Details without a cause');
    await page.close();
  });
});
