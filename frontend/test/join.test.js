// The join form with the stand-in runtime: what it sends, how a refusal
// shows, and what it keeps while snapshots arrive.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { branch, down, server, snapshot } from './fixtures.js';
import { callsOf, focused, harness, push, release, toastText } from './harness.js';

const h = harness({ runtime: true });

describe('join form', () => {
  it('keeps what is typed across pushes and clears it on Cancel', async () => {
    const page = await h.app({ state: snapshot([branch()]), answers: { DeviceName: 'TILL-2' } });
    await page.getByRole('button', { name: 'Join a network' }).click();
    assert.equal(await page.locator('form h1').textContent(), 'Join another business');
    const id = page.getByLabel('Business ID');
    assert.ok(await id.evaluate((el) => el === document.activeElement));
    await id.fill('bakery');
    await push(page, snapshot([branch({ status: { lastHeartbeat: '2025-01-01T00:01:00Z' } })], { busy: 'join' }));
    assert.equal(await id.inputValue(), 'BAKERY');
    assert.equal(await page.getByLabel("This device's name").inputValue(), 'TILL-2');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Join a network' }).click();
    assert.equal(await page.getByLabel('Business ID').inputValue(), '');
    await page.close();
  });

  it('sends the trimmed ID and name with the code as shown, then returns to the list', async () => {
    const page = await h.app({ state: snapshot([branch()]), answers: { Join: server() } });
    await page.getByRole('button', { name: 'Join a network' }).click();
    await page.getByLabel('Business ID').fill('  lake-bakery ');
    await page.getByLabel('Device code').pressSequentially('ab12cd34');
    await page.getByLabel("This device's name").fill('  Till 2  ');
    await page.getByRole('button', { name: 'Join business' }).click();
    await page.locator('.list').waitFor();
    assert.deepEqual(await callsOf(page, 'Join'), [['LAKE-BAKERY', 'AB12-CD34', 'Till 2']]);
    assert.equal(await toastText(page), 'Joined Lake Bakery. Connecting now.');
    await page.close();
  });

  it('shows a refused join in the form, not in the message strip', async () => {
    const page = await h.app({ state: snapshot([]), fail: { Join: 'Error:  this device code was already used' } });
    await page.getByLabel('Business ID').fill('SHOP');
    await page.getByLabel('Device code').fill('abcd1234');
    await page.getByRole('button', { name: 'Join business' }).click();
    const error = page.locator('.form-error');
    await error.waitFor();
    assert.equal(await error.textContent(), 'this device code was already used');
    assert.ok(await page.locator('#toast').isHidden());
    assert.equal(await page.getByLabel('Device code').inputValue(), 'ABCD-1234');
    assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 0, 'a first join has no Cancel');
    await page.close();
  });

  it('keeps what was typed, and the way back, when the service stops meanwhile', async () => {
    const page = await h.app({ state: snapshot([branch()]), answers: { DeviceName: 'TILL-2' } });
    await page.getByRole('button', { name: 'Join a network' }).click();
    await page.getByLabel('Business ID').fill('LAKE-BAKERY');
    await page.getByLabel('Device code').pressSequentially('ab12cd');
    await push(page, down());
    assert.equal(await page.locator('form h1').textContent(), 'Join another business');
    assert.equal(await page.getByLabel('Business ID').inputValue(), 'LAKE-BAKERY');
    assert.equal(await page.getByLabel('Device code').inputValue(), 'AB12-CD');
    assert.equal(await page.locator('form .why').textContent(),
      "Tarvenhold isn't running in the background right now. Joining starts it again.");
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(await page.getByRole('button', { name: 'Start Tarvenhold' }).isVisible());

    await page.getByRole('button', { name: 'Join a business instead' }).click();
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(await page.getByRole('button', { name: 'Start Tarvenhold' }).isVisible());
    await page.close();
  });

  it('gives the focus back to the join button after a refused join', async () => {
    const page = await h.app({ state: snapshot([]), fail: { Join: 'the administrator prompt was cancelled' }, hold: ['Join'] });
    await page.getByLabel('Business ID').fill('SHOP');
    await page.getByLabel('Device code').fill('abcd1234');
    await page.getByRole('button', { name: 'Join business' }).click();
    await push(page, snapshot([], { busy: 'join' }));
    await release(page, 'Join');
    await page.locator('.form-error').waitFor();
    assert.equal(await focused(page), 'Join business');
    await page.close();
  });
});
