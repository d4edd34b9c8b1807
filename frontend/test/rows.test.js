// The list view's rows, the power button and leaving, driven by the stand-in
// runtime: what each control calls, and how the rows behave across pushes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { branch, server, snapshot } from './fixtures.js';
import {
  axNodes, callsOf, expanded, harness, power, push, row, rowSwitch, toastText, toggle,
} from './harness.js';

const h = harness({ runtime: true });

const later = (m) => ({ ...m, status: { ...m.status, lastHeartbeat: '2025-01-01T00:05:00Z' } });

describe('rows', () => {
  it('opens a lone membership until the user closes it, across pushes', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    assert.ok(await expanded(page, 'Corner Shop'));
    assert.ok(await row(page, 'Corner Shop').locator('.status-line').isVisible());
    await toggle(page, 'Corner Shop').click();
    await push(page, snapshot([later(branch())]));
    assert.ok(!(await expanded(page, 'Corner Shop')));
    assert.ok(await row(page, 'Corner Shop').locator('.status-line').isHidden());
    await page.close();
  });

  it('starts every row closed when there are two, and remembers one the user opened', async () => {
    const page = await h.app({ state: snapshot([branch(), server()]) });
    assert.ok(!(await expanded(page, 'Corner Shop')) && !(await expanded(page, 'Lake Bakery')));
    await toggle(page, 'Lake Bakery').click();
    await push(page, snapshot([branch(), server({ status: { setupRunning: true } })]));
    assert.ok(await expanded(page, 'Lake Bakery'));
    assert.ok(!(await expanded(page, 'Corner Shop')));
    await page.close();
  });

  it('lets the keyboard reach the fold and the switch each on its own', async () => {
    const page = await h.app({ state: snapshot([branch(), server()]) });
    assert.equal(await page.locator('button button, button input').count(), 0,
      'no control inside another');
    await toggle(page, 'Corner Shop').focus();
    await page.keyboard.press('Enter');
    assert.ok(await expanded(page, 'Corner Shop'));
    await page.keyboard.press('Tab');
    assert.ok(await rowSwitch(page, 'Corner Shop').evaluate((el) => el === document.activeElement));
    await page.keyboard.press('Space');
    await page.waitForFunction(() => window.__rt.callsOf('SetOn').length === 1);
    assert.deepEqual(await callsOf(page, 'SetOn'), [['shop.till', false]]);
    assert.ok(await expanded(page, 'Corner Shop'), 'the switch leaves the fold as it was');
    assert.equal(await toggle(page, 'Corner Shop').getAttribute('aria-controls'),
      await row(page, 'Corner Shop').locator('.row-body').getAttribute('id'));
    await page.close();
  });

  it('switches a branch at once, without folding its row', async () => {
    const page = await h.app({ state: snapshot([branch(), branch({ id: 'b2', businessName: 'Kiosk', paused: true })]) });
    const before = (await callsOf(page, 'State')).length;
    await rowSwitch(page, 'Corner Shop').click();
    await rowSwitch(page, 'Kiosk').click();
    await page.waitForFunction(() => window.__rt.callsOf('SetOn').length === 2);
    assert.deepEqual(await callsOf(page, 'SetOn'), [['shop.till', false], ['b2', true]]);
    await page.waitForFunction((n) => window.__rt.callsOf('State').length >= n + 2, before);
    assert.ok(!(await expanded(page, 'Corner Shop')) && !(await expanded(page, 'Kiosk')));
    await page.close();
  });

  it('asks before switching off a main server: again withdraws, Keep on withdraws, Switch off switches', async () => {
    const page = await h.app({ state: snapshot([server(), branch()]) });
    const question = row(page, 'Lake Bakery').locator('.confirm');
    const sw = rowSwitch(page, 'Lake Bakery');
    await sw.click();
    assert.equal(await question.locator('p').textContent(),
      "Branches won't be able to connect to this computer until you switch it back on.");
    assert.ok(await expanded(page, 'Lake Bakery'));
    await sw.click();
    assert.equal(await question.count(), 0);
    await sw.click();
    await question.getByRole('button', { name: 'Keep on' }).click();
    assert.equal(await question.count(), 0);
    assert.deepEqual(await callsOf(page, 'SetOn'), []);
    await sw.click();
    await question.getByRole('button', { name: 'Switch off' }).click();
    await page.waitForFunction(() => window.__rt.callsOf('SetOn').length === 1);
    assert.deepEqual(await callsOf(page, 'SetOn'), [['bakery.office', false]]);
    await page.close();
  });

  it('opens the main server, and only once it has an address', async () => {
    const page = await h.app({ state: snapshot([branch(), branch({ id: 'b2', businessName: 'Kiosk', config: { serverAddress: '', serverName: '' } })]) });
    await toggle(page, 'Kiosk').click();
    assert.ok(await row(page, 'Kiosk').getByRole('button', { name: 'Open main server' }).isDisabled());
    await toggle(page, 'Corner Shop').click();
    await row(page, 'Corner Shop').getByRole('button', { name: 'Open Front PC' }).click();
    await page.waitForFunction(() => window.__rt.callsOf('OpenServer').length === 1);
    assert.deepEqual(await callsOf(page, 'OpenServer'), [['shop.till']]);
    await page.close();
  });

  it('offers Open on a closed row only where the main server can be opened', async () => {
    const members = [
      branch(),
      branch({ id: 'b2', businessName: 'Kiosk', config: { serverAddress: '', serverOnline: false } }),
      branch({ id: 'b3', businessName: 'Cafe', status: { serverReachable: false } }),
      branch({ id: 'b4', businessName: 'Deli', paused: true, status: { phase: 'paused' } }),
      server(),
    ];
    const page = await h.app({ state: snapshot(members) });
    const opens = page.getByRole('button', { name: /^Open / });
    assert.equal(await opens.count(), 1);
    assert.equal(await opens.textContent(), 'Open Front PC');
    assert.ok(!(await expanded(page, 'Corner Shop')));
    await opens.click();
    await page.waitForFunction(() => window.__rt.callsOf('OpenServer').length === 1);
    assert.deepEqual(await callsOf(page, 'OpenServer'), [['shop.till']]);
    assert.ok(!(await expanded(page, 'Corner Shop')), 'opening does not unfold the row');

    await toggle(page, 'Corner Shop').click();
    assert.equal(await row(page, 'Corner Shop').getByRole('button', { name: 'Open Front PC' }).count(), 1,
      'an open row shows its own button only');
    await push(page, snapshot(members, { remoteClient: false }));
    await toggle(page, 'Corner Shop').click();
    assert.equal(await opens.count(), 0, 'not without a Remote Desktop client');
    await page.close();
  });

  it('warns about failed checks and reruns setup on a main server', async () => {
    const checks = [{ name: 'Windows edition', ok: true, info: 'Windows 11 Pro' }, { name: 'Remote Desktop', ok: false }];
    const page = await h.app({ state: snapshot([server({ status: { checks } })]) });
    const r = row(page, 'Lake Bakery');
    assert.equal(await r.locator('.warning').textContent(),
      'Something on this computer needs fixing. Open Help and details below, or send it to your IT person.');
    assert.deepEqual(await r.locator('.check-mark').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))),
      ['OK', 'Needs attention']);
    assert.equal(await r.locator('.server-note code').textContent(), 'Add-BranchUser.ps1');
    await r.locator('.help .fold').click();
    await r.getByRole('button', { name: 'Check setup again' }).click();
    await page.waitForFunction(() => window.__rt.callsOf('RunSetup').length === 1);
    assert.deepEqual(await callsOf(page, 'RunSetup'), [['bakery.office']]);

    await push(page, snapshot([server({ status: { checks, setupRunning: true } })]));
    const checking = r.getByRole('button', { name: 'Checking…' });
    assert.ok(await checking.isDisabled());
    assert.equal(await r.locator('.help .fold').getAttribute('aria-expanded'), 'true', 'the fold stays open across pushes');
    await push(page, snapshot([server({ paused: true, status: { checks, phase: 'paused' } })]));
    assert.equal(await r.locator('.warning').count(), 0);
    await page.close();
  });

  it('joins the machine dots with one unbroken line, also where an entry wraps', async () => {
    const machines = [
      { name: 'Front PC', role: 'server', online: true, joined: true },
      { name: 'The old bakery on Harbour Street, beside the market hall', role: 'branch', online: true, joined: true },
      { name: 'Till 2', role: 'branch', online: true, joined: true, you: true },
      { name: 'Kiosk', role: 'branch', online: false, joined: false },
    ];
    const page = await h.app({ state: snapshot([branch({ config: { machines } })]) }, { viewport: { width: 400, height: 520 } });
    const drawn = await row(page, 'Corner Shop').locator('.machines ul').evaluate((list) => {
      const entries = [...list.children];
      const top = list.getBoundingClientRect().top;
      const centres = entries.map((li) => {
        const dot = li.querySelector('.dot').getBoundingClientRect();
        return dot.top + dot.height / 2 - top;
      });
      const pieces = [];
      for (const li of entries) {
        const at = li.getBoundingClientRect().top - top;
        for (const part of ['::before', '::after']) {
          const style = getComputedStyle(li, part);
          if (style.content === 'none' || style.position !== 'absolute') continue;
          pieces.push([at + parseFloat(style.top), at + parseFloat(style.top) + parseFloat(style.height)]);
        }
      }
      return { centres, pieces: pieces.sort((p, q) => p[0] - q[0]), heights: entries.map((li) => li.offsetHeight) };
    });
    assert.ok(Math.max(...drawn.heights) > Math.min(...drawn.heights) * 1.5, `one entry wraps: ${drawn.heights}`);
    const [from, to] = [drawn.centres[0], drawn.centres.at(-1)];
    let reached = from;
    for (const [start, end] of drawn.pieces) {
      assert.ok(start <= reached + 0.5, `a gap from ${reached} to ${start}`);
      reached = Math.max(reached, end);
    }
    assert.ok(Math.abs(reached - to) <= 0.5, `the line ends at ${reached}, the last dot's centre is at ${to}`);
    assert.ok(Math.abs(drawn.pieces[0][0] - from) <= 0.5, 'the line starts at the first dot');
    await page.close();
  });

  it('lists the main server and this device when the portal sends no machines', async () => {
    const page = await h.app({ state: snapshot([branch(), server({ paused: true, status: { phase: 'paused' } })]) });
    const entries = (name) => row(page, name).locator('.machine').evaluateAll((els) => els.map((e) => [
      e.querySelector('.name').textContent,
      [...e.querySelectorAll('.tag')].map((t) => t.textContent).join(','),
      e.querySelector('.machine-state').textContent,
      e.className,
    ]));
    assert.deepEqual(await entries('Corner Shop'), [
      ['Front PC', 'Main server', 'Online', 'machine online'],
      ['Till 2', 'You', 'Online', 'machine online'],
    ]);
    assert.deepEqual(await entries('Lake Bakery'), [['Office', 'You,Main server', 'Switched off', 'machine offline']]);
    assert.equal(await row(page, 'Corner Shop').locator('.machines').getAttribute('aria-label'), 'Computers in Corner Shop');
    await page.close();
  });
});

describe('platforms', () => {
  it('shows the Linux command that installs a Remote Desktop client in the row, ready to copy', async () => {
    const page = await h.app({ state: snapshot([branch()], { platform: 'linux', remoteClient: false }) });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
    const r = row(page, 'Corner Shop');
    const install = r.getByRole('button', { name: 'Install a Remote Desktop client', exact: true });
    assert.equal(await install.getAttribute('aria-expanded'), 'false');
    assert.ok(await r.locator('.client-help').isHidden());
    await install.click();
    assert.equal(await install.getAttribute('aria-expanded'), 'true');
    assert.equal(await r.locator('.client-help code').textContent(), 'sudo apt install remmina');
    await push(page, snapshot([branch({ status: { lastHeartbeat: '2025-01-01T00:09:00Z' } })], { platform: 'linux', remoteClient: false }));
    assert.ok(await r.locator('.client-help').isVisible(), 'stays shown across pushes');
    await r.getByRole('button', { name: 'Copy', exact: true }).click();
    assert.equal(await toastText(page), 'Copied the command.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'sudo apt install remmina');
    assert.deepEqual(await callsOf(page, 'GetRemoteClient'), [], 'no web page on Linux');
    assert.equal(await page.getByRole('button', { name: /^Open / }).count(), 0);

    await push(page, snapshot([branch()], { platform: 'linux', remoteClient: true }));
    assert.equal(await r.getByRole('button', { name: 'Open Front PC' }).count(), 1, 'a client that can start opens the server');
    await page.close();
  });

  for (const platform of ['windows', 'darwin']) {
    it(`offers Windows App without a Remote Desktop client on ${platform}`, async () => {
      const page = await h.app({ state: snapshot([branch()], { platform, remoteClient: false }) });
      await row(page, 'Corner Shop').getByRole('button', { name: 'Get Windows App to open the server' }).click();
      await page.waitForFunction(() => window.__rt.callsOf('GetRemoteClient').length === 1);
      assert.equal(await page.locator('.client-help').count(), 0);
      await page.close();
    });
  }

  // [platform, how a main server gives each branch its own login ('' for nothing)]
  const notes = [
    ['windows', 'Give each branch its own Windows login on this PC with Add-BranchUser.ps1 in C:\\ProgramData\\Tarvenhold.'],
    ['linux', "Branches sign in over Remote Desktop with this PC's own user accounts: give each branch its own account with sudo adduser <name> in a terminal."],
    ['darwin', ''],
  ];
  for (const [platform, note] of notes) {
    it(`tells a main server on ${platform} how branches sign in${note ? '' : ': nothing'}`, async () => {
      const page = await h.app({ state: snapshot([server()], { platform }) });
      const shown = await row(page, 'Lake Bakery').locator('.server-note').allTextContents();
      assert.deepEqual(shown, note ? [note] : []);
      assert.doesNotMatch(platform === 'windows' ? '' : await page.locator('#view').textContent(), /Windows login|\.ps1|ProgramData/);
      await page.close();
    });
  }
});

describe('device card', () => {
  // [site names of the memberships, host name, the card's heading]
  const names = [
    [['Shop PC'], 'vm', 'Shop PC'],
    [['Shop PC', 'Shop PC'], 'vm', 'Shop PC'],
    [['Till 2', 'Shop PC', 'Shop PC'], 'vm', 'Shop PC'], // the name most businesses use
    [['Till 2', 'Shop PC'], 'vm', 'Till 2'], // among equals, the first listed
    [['', '  '], 'vm.local', 'vm'], // no name in any business: the host name
  ];
  it('names the device as its businesses do, the host name only without one', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    for (const [sites, host, heading] of names) {
      const members = sites.map((siteName, i) => branch({ id: `m${i}`, businessName: `Shop ${i}`, siteName }));
      await push(page, snapshot(members, { service: { deviceName: host } }));
      assert.equal(await page.locator('.device-name').textContent(), heading, sites.join(', '));
    }
    await page.close();
  });
});

describe('power button', () => {
  it('switches every switched-on branch off at once and reports errors without stopping', async () => {
    const members = [branch(), branch({ id: 'b2', businessName: 'Kiosk' }), branch({ id: 'b3', businessName: 'Cafe', paused: true })];
    const page = await h.app({ state: snapshot(members), fail: { SetOn: 'Error: the service answered 500' } });
    await power(page).click();
    await page.waitForFunction(() => window.__rt.callsOf('SetOn').length === 2);
    assert.deepEqual(await callsOf(page, 'SetOn'), [['shop.till', false], ['b2', false]]);
    assert.equal(await toastText(page), 'The service answered 500.');
    await page.close();
  });

  it('switches everything on when all are off', async () => {
    const members = [branch({ paused: true }), server({ paused: true })];
    const page = await h.app({ state: snapshot(members) });
    await power(page).click();
    await page.waitForFunction(() => window.__rt.callsOf('SetOn').length === 2);
    assert.deepEqual(await callsOf(page, 'SetOn'), [['shop.till', true], ['bakery.office', true]]);
    await page.close();
  });

  it('asks first when a main server is on; a second click switches everything off', async () => {
    const members = [server(), server({ id: 's2', businessName: 'Deli' }), branch()];
    const page = await h.app({ state: snapshot(members) });
    await power(page).click();
    assert.equal(await page.locator('.list > .confirm p').textContent(),
      "This computer is the main server of Lake Bakery, Deli. Their branches won't be able to connect until you switch it back on.");
    assert.deepEqual(await callsOf(page, 'SetOn'), []);
    await page.getByRole('button', { name: 'Keep on' }).click();
    assert.equal(await page.locator('.list > .confirm').count(), 0);
    await power(page).click();
    await power(page).click();
    await page.waitForFunction(() => window.__rt.callsOf('SetOn').length === 3);
    assert.deepEqual((await callsOf(page, 'SetOn')).map(([id, on]) => `${id}:${on}`),
      ['bakery.office:false', 's2:false', 'shop.till:false']);
    await page.close();
  });
});

describe('leaving', () => {
  it('reads Leave, then Yes, leave, then Leaving… while the app works on it', async () => {
    const page = await h.app({ state: snapshot([branch()]), hold: ['Leave'] });
    const r = row(page, 'Corner Shop');
    const leave = r.locator('.help button.danger');
    assert.equal(await leave.textContent(), 'Leave Corner Shop');
    await r.locator('.help .fold').click();
    await leave.click();
    assert.equal(await leave.textContent(), 'Yes, leave Corner Shop');
    assert.equal(await r.locator('.help .fold').getAttribute('aria-expanded'), 'true');
    assert.equal(await r.locator('.leave-note').textContent(),
      'This computer will disconnect from Corner Shop. Joining again needs a new device code.');
    await push(page, snapshot([branch()], { busy: 'leave:other' }));
    assert.equal(await leave.textContent(), 'Yes, leave Corner Shop', 'the question survives pushes');

    await leave.click();
    assert.equal(await leave.textContent(), 'Waiting for an administrator…');
    assert.deepEqual(await callsOf(page, 'Leave'), [['shop.till']]);
    await push(page, snapshot([branch()], { busy: 'leave:shop.till' }));
    assert.equal(await leave.textContent(), 'Leaving…');
    assert.ok(await leave.isDisabled());
    assert.equal(await r.locator('.leave-note').count(), 0);
    await page.close();
  });

  it('confirms a leave that went through, and shows a refused one as an error', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    const leave = row(page, 'Corner Shop').locator('.help button.danger');
    await row(page, 'Corner Shop').locator('.help .fold').click();
    await leave.click();
    await leave.click();
    await page.locator('#toast.done').waitFor();
    assert.equal(await toastText(page), 'Left Corner Shop.');

    await page.evaluate(() => { window.__rt.fail.Leave = 'Nothing changed: the administrator prompt was cancelled.'; });
    await leave.click();
    await leave.click();
    await page.locator('#toast.error').waitFor();
    assert.equal(await toastText(page), 'Nothing changed: the administrator prompt was cancelled.');
    await page.close();
  });

  it('names the Help and details fold cleanly and says whether it is open', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    const folds = async () => (await axNodes(page)).filter((n) => n.name.includes('Help and details'))
      .map(({ role, name, expanded }) => [role, name, expanded]);
    assert.deepEqual(await folds(), [['button', 'Help and details', false]]);
    await page.getByRole('button', { name: 'Help and details', exact: true }).click();
    assert.deepEqual(await folds(), [['button', 'Help and details', true]]);
    assert.ok(await page.getByRole('button', { name: 'Leave Corner Shop', exact: true }).isVisible());
    await page.close();
  });
});
