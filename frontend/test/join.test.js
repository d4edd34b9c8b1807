// The join form with the stand-in runtime: what it sends, how a refusal
// shows, and what it keeps while snapshots arrive.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { branch, down, server, snapshot } from './fixtures.js';
import { axNodes, callsOf, focused, harness, push, release, toastText } from './harness.js';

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
    assert.equal(await error.textContent(), 'This device code was already used.');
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

  // [what the app's Join rejected with, the sentence shown, the details under it ('' for none)]
  const refusals = [
    ["Tarvenhold couldn't reach the portal. Check that this PC is online, then try again.\nPOST https://portal.example.com/api/v1/join: dial tcp: lookup portal.example.com: no such host",
      "Tarvenhold couldn't reach the portal. Check that this PC is online, then try again.",
      'POST https://portal.example.com/api/v1/join: dial tcp: lookup portal.example.com: no such host'],
    ["The portal didn't accept this device code.\nthe portal answered 403 Forbidden\ndevice code already used",
      "The portal didn't accept this device code.", 'the portal answered 403 Forbidden\ndevice code already used'],
    ["the Tarvenhold service isn't running", "The Tarvenhold service isn't running.", ''],
    ["Error: couldn't ask for administrator permission:", "Couldn't ask for administrator permission.", ''],
    ['Is this PC online?', 'Is this PC online?', ''],
    ['\nonly a cause', 'Only a cause.', ''],
  ];
  it('shows the sentence of a refused join, and its cause only under Details', async () => {
    const page = await h.app({ state: snapshot([]) });
    const error = page.locator('.form-error');
    for (const [text, sentence, details] of refusals) {
      await page.evaluate((t) => { window.__rt.fail.Join = t; }, text);
      await page.getByLabel('Business ID').fill('SHOP');
      await page.getByLabel('Device code').fill('abcd1234');
      await page.getByRole('button', { name: 'Join business' }).click();
      await error.waitFor();
      assert.equal(await error.locator('.sentence').textContent(), sentence, text);
      const fold = error.locator('.details');
      assert.equal(await fold.count(), details ? 1 : 0, text);
      if (details) {
        assert.equal(await fold.locator('.fold').textContent(), 'Details');
        assert.deepEqual((await axNodes(page)).filter((n) => /Details/.test(n.name)).map((n) => [n.name, n.expanded]),
          [['Details', false]], 'the arrow is no part of its name');
        assert.ok(await fold.locator('.details-text').isHidden(), 'closed at first');
        await fold.locator('.fold').click();
        await push(page, snapshot([], { busy: '' }));
        assert.equal(await fold.locator('.details-text').textContent(), details);
        assert.ok(await fold.locator('.details-text').isVisible(), 'stays open across a push');
      }
      assert.ok(await page.locator('#toast').isHidden());
      await page.getByLabel('Business ID').press('End');
      await page.getByLabel('Business ID').pressSequentially('X');
      assert.ok(await error.isHidden(), 'editing a field clears the error');
    }
    await page.close();
  });

  // [how the error goes stale, what is left afterwards]
  const stale = [
    ['the Business ID is edited', (page) => page.getByLabel('Business ID').pressSequentially('2')],
    ['the device code is edited', async (page) => {
      await page.getByLabel('Device code').press('End');
      await page.getByLabel('Device code').press('Backspace');
    }],
    ['the service stops', (page) => push(page, down())],
    ['the form is left', async (page) => {
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.getByRole('button', { name: 'Join a network' }).click();
    }],
  ];
  for (const [label, act] of stale) {
    it(`clears a join error once ${label}`, async () => {
      const page = await h.app({ state: snapshot([branch()]), fail: { Join: "Tarvenhold couldn't reach the portal.\ntimeout" } });
      await page.getByRole('button', { name: 'Join a network' }).click();
      await page.getByLabel('Business ID').fill('SHOP');
      await page.getByLabel('Device code').fill('abcd1234');
      await page.getByRole('button', { name: 'Join business' }).click();
      await page.locator('.form-error').waitFor();
      await act(page);
      assert.ok(await page.locator('.form-error').isHidden());
      await page.close();
    });
  }

  it('keeps an error that came while the service was already stopped', async () => {
    const page = await h.app({ state: down({ platform: 'darwin' }), fail: { Join: "Tarvenhold isn't running in the background." } });
    await page.getByLabel('Business ID').fill('SHOP');
    await page.getByLabel('Device code').fill('abcd1234');
    await page.getByRole('button', { name: 'Join business' }).click();
    await page.locator('.form-error').waitFor();
    await push(page, down({ platform: 'darwin' }));
    assert.ok(await page.locator('.form-error').isVisible());
    await page.close();
  });

  // [the row of the new business is in the State answered after the join, or only in a later push]
  for (const atOnce of [true, false]) {
    it(`says what the join waits for, then focuses the new business's row (${atOnce ? 'drawn at once' : 'drawn later'})`, async () => {
      const page = await h.app({ state: snapshot([branch()]), hold: ['Join'], answers: { Join: server() } });
      await page.getByRole('button', { name: 'Join a network' }).click();
      await page.getByLabel('Business ID').fill('lake-bakery');
      await page.getByLabel('Device code').fill('abcd1234');
      await page.getByRole('button', { name: 'Join business' }).click();
      const button = page.locator('form button[type=submit]');
      assert.equal(await button.textContent(), 'Waiting for an administrator…');
      await push(page, snapshot([branch()], { busy: 'join' }));
      assert.equal(await button.textContent(), 'Waiting for an administrator…', 'the prompt is up');
      await push(page, snapshot([branch()], { busy: 'join', service: { joining: 'lake-bakery' } }));
      assert.equal(await button.textContent(), 'Joining LAKE-BAKERY…');
      assert.ok(await button.isDisabled());
      await page.evaluate((s) => { window.__rt.state = s; }, snapshot(atOnce ? [branch(), server()] : [branch()]));
      await release(page, 'Join');
      await page.locator('.list').waitFor();
      if (!atOnce) await push(page, snapshot([branch(), server()]));
      await page.waitForFunction(() => document.activeElement?.dataset.focus === 'row:bakery.office');
      assert.equal(await toastText(page), 'Joined Lake Bakery. Connecting now.');
      await page.close();
    });
  }

  it('names each field by its label and describes it by its hint', async () => {
    const page = await h.app({ state: snapshot([]) });
    await page.getByLabel('Device code').fill('ZZZZ');
    await page.getByLabel('Business ID').fill('SHOP');
    const boxes = (await axNodes(page)).filter((n) => n.role === 'textbox').map(({ name, description }) => [name, description]);
    assert.deepEqual(boxes, [
      ['Business ID', ''],
      ['Device code', '8 letters and numbers. Each code works once.'],
      ["This device's name", 'Shown to the business owner in the portal.'],
    ]);
    for (const name of ['Business ID', 'Device code', "This device's name"]) {
      assert.equal(await page.getByRole('textbox', { name, exact: true }).count(), 1, name);
    }
    await page.close();
  });
});
