// What the page keeps while snapshots keep arriving: calls in progress, open
// questions (while they still fit), the drawn elements themselves with
// focus, selection and scroll position, and the one question to the app
// about launching at sign-in.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { branch, server, snapshot } from './fixtures.js';
import {
  callsOf, clickName, focused, harness, power, push, release, row, rowSwitch,
} from './harness.js';

const h = harness({ runtime: true });

// The same snapshot with a newer heartbeat: what the app pushes every few seconds.
let beat = 0;
const again = (s) => {
  beat += 1;
  const copy = structuredClone(s);
  for (const m of copy.service?.memberships ?? []) m.status.lastHeartbeat = new Date(Date.UTC(2025, 0, 1, 0, 0, beat)).toISOString();
  return copy;
};

describe('calls in progress', () => {
  const both = snapshot([branch(), server()], { serviceVersion: '0.2.0', serviceOutdated: true });
  // [control, method, its snapshot, how to press it, name while busy, calls made by the first press]
  const cases = [
    ['Open Front PC', 'OpenServer', snapshot([branch()]),
      (page) => row(page, 'Corner Shop').getByRole('button', { name: 'Open Front PC' }), 'Opening…'],
    ['Check setup again', 'RunSetup', snapshot([server()]),
      (page) => page.getByRole('button', { name: 'Check setup again' }), 'Starting…', (page) => row(page, 'Lake Bakery').locator('.help .fold').click()],
    ['Update', 'RepairService', both, (page) => page.locator('.notice').getByRole('button', { name: 'Update' }), 'Updating…'],
    ['Tarvenhold for Corner Shop', 'SetOn', snapshot([branch(), server()]),
      (page) => rowSwitch(page, 'Corner Shop'), 'Tarvenhold for Corner Shop'],
    ['Tarvenhold on this computer', 'SetOn', snapshot([branch()]), (page) => power(page), 'Tarvenhold on this computer'],
  ];

  for (const [name, method, state, control, busyName, prepare] of cases) {
    it(`keeps ${name} busy across pushes until ${method} answers`, async () => {
      const page = await h.app({ state, hold: [method] });
      await prepare?.(page);
      await control(page).click();
      const busy = page.getByRole(busyName.startsWith('Tarvenhold') ? 'switch' : 'button', { name: busyName });
      for (let i = 0; i < 3; i++) {
        await push(page, again(state));
        assert.ok(await busy.isDisabled(), `${name} still busy after push ${i + 1}`);
      }
      await busy.click({ force: true });
      assert.equal((await callsOf(page, method)).length, 1, 'a second press makes no second call');
      await release(page, method);
      await page.waitForFunction(() => !document.querySelector('#view [disabled] .spinner, #view .switch[disabled], #view .power[disabled]'));
      assert.ok(await control(page).isEnabled());
      await page.close();
    });
  }
});

describe('questions', () => {
  it('drops a question once a push makes it stale', async () => {
    const members = [server(), branch()];
    const page = await h.app({ state: snapshot(members) });
    const off = (m) => ({ ...m, paused: true, status: { ...m.status, phase: 'paused' } });

    for (const question of [() => power(page).click(), () => rowSwitch(page, 'Lake Bakery').click()]) {
      await push(page, snapshot(members));
      await question();
      assert.equal(await page.locator('.confirm').count(), 1);
      await push(page, snapshot([off(server()), branch()]));
      assert.equal(await page.locator('.confirm').count(), 0, 'the main server was switched off elsewhere');
      await push(page, snapshot(members));
      assert.equal(await page.locator('.confirm').count(), 0, 'and the question stays gone');
    }

    await clickName(page, 'Corner Shop');
    await row(page, 'Corner Shop').locator('.help .fold').click();
    await row(page, 'Corner Shop').getByRole('button', { name: 'Leave Corner Shop' }).click();
    await push(page, snapshot([server()]));
    await push(page, snapshot(members));
    assert.equal(await row(page, 'Corner Shop').getByRole('button', { name: 'Leave Corner Shop' }).count(), 1,
      'a business that left takes its question with it');
    await page.close();
  });

  // [question, how to ask it, how to withdraw it, the control that gets the focus back]
  const ask = {
    power: (page) => power(page).click(),
    row: (page) => rowSwitch(page, 'Lake Bakery').click(),
    leave: async (page) => {
      await clickName(page, 'Corner Shop');
      await row(page, 'Corner Shop').locator('.help .fold').click();
      await page.getByRole('button', { name: 'Leave Corner Shop' }).click();
    },
  };
  const escape = (page) => page.keyboard.press('Escape');
  const cases = [
    ['power', escape, 'Tarvenhold on this computer'],
    ['row', escape, 'Tarvenhold for Lake Bakery'],
    ['leave', escape, 'Leave Corner Shop'],
    ['power', (page) => page.getByRole('button', { name: 'Keep on' }).press('Enter'), 'Tarvenhold on this computer'],
    ['row', (page) => page.getByRole('button', { name: 'Keep on' }).press('Enter'), 'Tarvenhold for Lake Bakery'],
    ['leave', (page) => page.getByRole('button', { name: 'Cancel' }).press('Enter'), 'Leave Corner Shop'],
  ];
  for (const [question, withdraw, back] of cases) {
    it(`withdraws the ${question} question with ${withdraw === escape ? 'Escape' : 'its button'} and gives the focus back`, async () => {
      const page = await h.app({ state: snapshot([server(), branch()]) });
      await ask[question](page);
      assert.equal(await page.locator('.confirm, .leave-note').count(), 1);
      await withdraw(page);
      assert.equal(await page.locator('.confirm, .leave-note').count(), 0);
      assert.equal(await focused(page), back);
      assert.deepEqual(await callsOf(page, 'SetOn'), []);
      assert.deepEqual(await callsOf(page, 'Leave'), []);
      await page.close();
    });
  }
});

describe('redraws in place', () => {
  it('keeps the drawn rows, the selected text and the sign-in box through pushes, asking the app once', async () => {
    const state = snapshot([branch()]);
    const page = await h.app({ state, answers: { LaunchAtLogin: true } });
    await page.waitForFunction(() => document.querySelector('.launch input').checked);
    await row(page, 'Corner Shop').locator('.help .fold').click();
    await page.evaluate(() => {
      window.__row = document.querySelector('.network-row');
      const value = [...document.querySelectorAll('.facts dd')].find((dd) => dd.textContent === 'CORNER-SHOP');
      getSelection().selectAllChildren(value);
      window.__launchStates = [];
      new MutationObserver(() => window.__launchStates.push(document.querySelector('.launch input').checked))
        .observe(document.getElementById('view'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    for (let i = 0; i < 10; i++) await push(page, again(state));
    assert.ok(await page.evaluate(() => document.querySelector('.network-row') === window.__row), 'the row is the same element');
    assert.equal(await page.evaluate(() => getSelection().toString()), 'CORNER-SHOP');
    assert.equal((await callsOf(page, 'LaunchAtLogin')).length, 1);
    assert.ok(await page.evaluate(() => window.__launchStates.every((on) => on)), 'never shown unticked meanwhile');
    await page.close();
  });

  it('asks about sign-in again after changing it and after coming back to the list', async () => {
    const page = await h.app({ state: snapshot([branch()]), answers: { LaunchAtLogin: true } });
    const box = page.getByLabel('Open at sign-in');
    await page.waitForFunction(() => document.querySelector('.launch input').checked);
    await page.evaluate(() => { window.__rt.answers.LaunchAtLogin = false; });
    await box.uncheck();
    await page.waitForFunction(() => window.__rt.callsOf('LaunchAtLogin').length === 2);
    assert.deepEqual(await callsOf(page, 'SetLaunchAtLogin'), [[false]]);
    assert.ok(!(await box.isChecked()));
    await page.getByRole('button', { name: 'Join a network' }).click();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForFunction(() => window.__rt.callsOf('LaunchAtLogin').length === 3);
    await page.close();
  });

  it('follows the snapshot about sign-in when it says, without asking', async () => {
    const page = await h.app({ state: snapshot([branch()], { launchAtLogin: false }), hold: ['SetLaunchAtLogin'] });
    const box = page.getByLabel('Open at sign-in');
    assert.ok(!(await box.isChecked()));
    await push(page, snapshot([branch()], { launchAtLogin: true })); // the first-run task turned it on
    assert.ok(await box.isChecked());
    await box.uncheck();
    await push(page, snapshot([branch()], { launchAtLogin: true }));
    assert.ok(!(await box.isChecked()), 'the change being made shows until the app has it');
    await page.evaluate((s) => { window.__rt.state = s; }, snapshot([branch()], { launchAtLogin: false }));
    await release(page, 'SetLaunchAtLogin');
    await page.waitForFunction(() => window.__rt.callsOf('State').length >= 2);
    await push(page, snapshot([branch()], { launchAtLogin: false }));
    assert.ok(!(await box.isChecked()));
    assert.deepEqual(await callsOf(page, 'SetLaunchAtLogin'), [[false]]);
    assert.deepEqual(await callsOf(page, 'LaunchAtLogin'), []);
    await page.close();
  });

  it('announces a short summary when a state changes, and nothing for a heartbeat', async () => {
    const state = snapshot([branch(), server()]);
    const page = await h.app({ state });
    assert.equal(await page.locator('#view').getAttribute('aria-live'), null, 'the view itself is not a live region');
    const status = page.getByRole('status');
    assert.equal(await status.textContent(), 'Corner Shop: Connected. Lake Bakery: Online');
    await page.evaluate(() => {
      window.__said = 0;
      new MutationObserver(() => { window.__said += 1; })
        .observe(document.querySelector('[role=status]'), { subtree: true, childList: true, characterData: true });
    });
    await push(page, again(state));
    assert.equal(await page.evaluate(() => window.__said), 0);
    await push(page, snapshot([branch({ status: { serverReachable: false } }), server()]));
    assert.equal(await status.textContent(), "Corner Shop: Can't open. Lake Bakery: Online");
    await page.close();
  });

  // Every control of the list view keeps the keyboard focus through a push.
  const controls = [
    (page) => page.getByRole('button', { name: 'Download' }),
    (page) => page.locator('.notice').getByRole('button', { name: 'Update' }),
    (page) => power(page),
    (page) => row(page, 'Corner Shop').locator('button:has(.network-name)'),
    (page) => rowSwitch(page, 'Lake Bakery'),
    (page) => page.getByRole('button', { name: 'Open Front PC' }),
    (page) => row(page, 'Corner Shop').locator('.help .fold'),
    (page) => page.getByRole('button', { name: 'Leave Corner Shop' }),
    (page) => page.getByRole('button', { name: 'Keep on' }),
    (page) => page.getByRole('button', { name: 'Switch off' }),
    (page) => page.getByRole('button', { name: 'Join a network' }),
    (page) => page.getByLabel('Open at sign-in'),
  ];
  it('keeps the focus on whichever control has it when a push redraws the list', async () => {
    const state = snapshot([branch(), server()], {
      serviceVersion: '0.2.0', serviceOutdated: true, update: { version: '0.3.0', url: 'x' },
    });
    const page = await h.app({ state });
    await clickName(page, 'Corner Shop');
    await row(page, 'Corner Shop').locator('.help .fold').click();
    await rowSwitch(page, 'Lake Bakery').click(); // asks: Keep on and Switch off show
    for (const control of controls) {
      await control(page).focus();
      const name = await focused(page);
      await push(page, again(state));
      assert.equal(await focused(page), name);
    }
    await page.close();
  });

  it('keeps the scroll position of the list, and opens another view at its top', async () => {
    const many = Array.from({ length: 9 }, (_, i) => branch({ id: `b${i}`, businessName: `Shop ${i}` }));
    const state = snapshot(many);
    const page = await h.app({ state }, { viewport: { width: 400, height: 520 } });
    const top = () => page.locator('#view').evaluate((el) => el.scrollTop);
    await page.locator('#view').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    const bottom = await top();
    assert.ok(bottom > 100);
    await push(page, again(state));
    assert.equal(await top(), bottom);
    await page.getByRole('button', { name: 'Join a network' }).click();
    assert.equal(await top(), 0);
    const heading = await page.locator('form h1').boundingBox();
    const area = await page.locator('#view').boundingBox();
    assert.ok(heading.y >= area.y, 'the heading of the join form is in sight');
    await page.close();
  });
});
