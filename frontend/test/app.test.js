// The page driven by a stand-in for the desktop app's runtime: what it draws
// for each snapshot, and which bridge calls each control makes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { branch, down, server, snapshot } from './fixtures.js';
import { callsOf, harness, push } from './harness.js';

const h = harness({ runtime: true });

const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const row = (page, name) => page.locator('.network-row', { has: page.locator('.network-name', { hasText: exactly(name) }) });
const fold = (r) => r.locator(':scope > summary').click();
const rowSwitch = (page, name) => page.getByRole('switch', { name: `Tarvenhold for ${name}` });
const power = (page) => page.getByRole('switch', { name: 'Tarvenhold on this computer' });
const toast = (page) => page.locator('#toast');
const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent));

describe('start and views', () => {
  it('asks for the device name and the state, and draws the list without console errors', async () => {
    const page = await h.app({ state: snapshot([branch()]), answers: { DeviceName: 'TILL-2' } });
    assert.equal((await callsOf(page, 'DeviceName')).length, 1);
    assert.ok((await callsOf(page, 'State')).length >= 1);
    assert.equal(await page.locator('.section-title').textContent(), 'Networks');
    assert.equal(await page.locator('.version').textContent(), 'Tarvenhold 0.2.1');
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it('chooses the view from each pushed snapshot', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    const heading = () => page.locator('#view h1').first().textContent();
    const cases = [
      [down(), "Tarvenhold isn't running in the background"],
      [down({ platform: 'darwin' }), 'Connect this device to your business'],
      [snapshot([], { serviceVersion: '0.1.0', serviceOutdated: true }), 'Finish updating Tarvenhold'],
      [snapshot([]), 'Connect this device to your business'],
      [snapshot([branch()], { service: { deviceName: 'till-2.local' } }), 'till-2'],
    ];
    for (const [state, expected] of cases) {
      await push(page, state);
      assert.equal(await heading(), expected);
    }
    await page.close();
  });

  it('offers the outdated service an update, busy while the service step runs', async () => {
    const page = await h.app({ state: snapshot([], { serviceVersion: '0.1.0', serviceOutdated: true }) });
    assert.equal(await page.locator('.centred p').textContent(),
      'This device runs an older Tarvenhold service (0.1.0). Update it to 0.2.1 to see your businesses here. Your connections are kept.');
    await page.getByRole('button', { name: 'Update Tarvenhold' }).click();
    assert.equal((await callsOf(page, 'RepairService')).length, 1);

    await push(page, snapshot([branch()], { serviceVersion: '0.1.0', serviceOutdated: true, busy: 'service' }));
    const notice = page.locator('.notice');
    assert.equal(await notice.locator('span').first().textContent(),
      "Tarvenhold's background service is version 0.1.0. Update it to match this app (0.2.1).");
    const update = notice.getByRole('button');
    assert.equal(await update.textContent(), 'Updating…');
    assert.ok(await update.isDisabled());
    await page.close();
  });

  it('starts the service from the service-down view with a busy button', async () => {
    const page = await h.app({ state: down(), hold: ['RepairService'] });
    const start = page.getByRole('button', { name: 'Start Tarvenhold' });
    await start.click();
    const button = page.locator('.centred button.primary');
    assert.equal(await button.textContent(), 'Waiting for an administrator…');
    assert.ok(await button.isDisabled());
    assert.equal(await button.locator('.spinner').count(), 1);
    await page.evaluate(() => window.__rt.release('RepairService'));
    await start.waitFor();
    assert.ok(await start.isEnabled());

    await page.getByRole('button', { name: 'Join a business instead' }).click();
    assert.equal(await page.locator('#view h1').textContent(), 'Connect this device to your business');
    await page.close();
  });

  it('shows the update on offer and downloads it', async () => {
    const page = await h.app({ state: snapshot([branch()], { update: { version: '0.3.0', url: 'x' } }) });
    assert.equal(await page.locator('.notice span').textContent(), 'Tarvenhold 0.3.0 is available.');
    await page.getByRole('button', { name: 'Download' }).click();
    await page.waitForFunction(() => window.__rt.callsOf('DownloadUpdate').length === 1);
    await page.close();
  });
});

describe('status of a membership', () => {
  const offAtHeadOffice = [
    { name: 'Front PC', role: 'server', online: false, joined: true, paused: true },
    { name: 'Till 2', role: 'branch', online: true, joined: true, you: true },
  ];
  const why = {
    off: 'It connects again when someone switches it back on at head office.',
    offline: "You'll connect automatically as soon as it's back on.",
    refused: "It's online but not accepting connections. Ask whoever looks after it to check Tarvenhold there.",
  };
  // [member, kind, short, line, why]
  const cases = [
    [branch({ paused: true, status: { phase: 'paused' } }), 'idle', 'Off', 'Switched off. Switch on to connect.', null],
    [server(), 'on', 'Online', 'Branches can connect to this computer', null],
    [server({ status: { phase: 'error' } }), 'off', 'Not connected', 'Not connected. Trying again…', null],
    [server({ status: { phase: 'starting' } }), 'wait', 'Connecting', 'Connecting…', null],
    [branch({ status: { phase: 'error' } }), 'off', 'Not connected', 'Not connected. Trying again…', null],
    [branch({ status: { phase: 'starting' } }), 'wait', 'Connecting', 'Connecting…', null],
    [branch({ config: { serverOnline: false, machines: offAtHeadOffice } }), 'wait', 'Server off', 'Front PC is switched off', why.off],
    [branch({ config: { serverAddress: '' } }), 'wait', 'Server offline', 'Front PC is offline', why.offline],
    [branch({ config: { serverAddress: '', serverName: '' } }), 'wait', 'Server offline', 'the main server is offline', why.offline],
    [branch({ status: { serverReachable: false } }), 'off', "Can't open", "Can't open Front PC", why.refused],
    [branch({ status: { serverReachable: undefined } }), 'on', 'Connected', 'Connected to Front PC', null],
  ].map(([m, ...rest], i) => [{ ...m, id: `m${i}`, businessName: `Business ${i}` }, ...rest]);

  it('gives each state its kind, short text, line and explanation', async () => {
    const page = await h.app({ state: snapshot(cases.map((c) => c[0])) });
    for (const [m, kind, short, line, whyText] of cases) {
      const r = row(page, m.businessName);
      const label = `${m.businessName}: ${line}`;
      assert.equal(await r.locator('.short').textContent(), short, label);
      assert.equal(await r.locator('.short').getAttribute('class'), `short ${kind}`, label);
      assert.equal(await r.locator('.status-line').textContent(), line, label);
      assert.deepEqual(await texts(r.locator('.row-body > p.why')), whyText ? [whyText] : [], label);
    }
    await page.close();
  });

  it('names the last error only for a refused connection', async () => {
    const refused = branch({ status: { serverReachable: false, message: 'dial timed out' } });
    const failing = branch({ id: 'b', businessName: 'Other', status: { phase: 'error', message: 'node down' } });
    const page = await h.app({ state: snapshot([refused, failing]) });
    const facts = (name) => texts(row(page, name).locator('.facts dt'));
    assert.ok((await facts('Corner Shop')).includes('Last error'));
    assert.equal(await row(page, 'Corner Shop').locator('dt:text-is("Last error") + dd').textContent(), 'dial timed out');
    assert.ok(!(await facts('Other')).includes('Last error'));
    await page.close();
  });
});

describe('device card', () => {
  const cases = [
    ['none on', [branch({ paused: true })], 'Off', 'OFF', 'idle'],
    ['all online', [branch(), server()], 'Online', 'ON', 'on'],
    ['one failing', [branch(), server({ status: { phase: 'error' } })], 'Not connected', 'ON', 'off'],
    ['one starting', [branch({ status: { phase: 'starting' } }), server({ paused: true })], 'Connecting', 'ON', 'wait'],
  ];
  it('sums up every membership that is switched on', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    for (const [label, members, pill, powerLabel, kind] of cases) {
      await push(page, snapshot(members));
      assert.equal(await page.locator('.device .pill').textContent(), pill, label);
      assert.equal(await page.locator('.device .pill').getAttribute('class'), `pill ${kind}`, label);
      assert.equal(await power(page).textContent(), powerLabel, label);
      assert.equal(await power(page).getAttribute('aria-checked'), String(powerLabel === 'ON'), label);
      assert.equal(await page.locator('.device-count').textContent(), `${members.length} network${members.length === 1 ? '' : 's'}`);
    }
    await push(page, snapshot([branch()], { service: { deviceName: '' } }));
    assert.equal(await page.locator('.device-name').textContent(), 'This computer');
    await page.close();
  });
});

describe('rows', () => {
  it('opens a lone membership until the user closes it, across pushes', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    const shop = row(page, 'Corner Shop');
    assert.equal(await shop.getAttribute('open'), '');
    await shop.locator('summary .network-name').click();
    await push(page, snapshot([branch({ status: { lastHeartbeat: '2025-01-01T00:00:30Z' } })]));
    assert.equal(await shop.getAttribute('open'), null);
    await page.close();
  });

  it('starts every row closed when there are two, and remembers one the user opened', async () => {
    const page = await h.app({ state: snapshot([branch(), server()]) });
    assert.deepEqual(await page.locator('.network-row[open]').count(), 0);
    await fold(row(page, 'Lake Bakery'));
    await push(page, snapshot([branch(), server({ status: { setupRunning: true } })]));
    assert.equal(await row(page, 'Lake Bakery').getAttribute('open'), '');
    assert.equal(await row(page, 'Corner Shop').getAttribute('open'), null);
    await page.close();
  });

  it('keeps keyboard focus on the same control when a push redraws the list', async () => {
    const page = await h.app({ state: snapshot([branch(), server()]) });
    await rowSwitch(page, 'Lake Bakery').focus();
    await push(page, snapshot([branch(), server({ status: { lastHeartbeat: '2025-01-01T00:00:30Z' } })]));
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Tarvenhold for Lake Bakery');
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
    assert.equal(await page.locator('.network-row[open]').count(), 0);
    await page.close();
  });

  it('asks before switching off a main server: again withdraws, Keep on withdraws, Switch off switches', async () => {
    const page = await h.app({ state: snapshot([server(), branch()]) });
    const question = row(page, 'Lake Bakery').locator('.confirm');
    const sw = rowSwitch(page, 'Lake Bakery');
    await sw.click();
    assert.equal(await question.locator('p').textContent(),
      "Branches won't be able to connect to this computer until you switch it back on.");
    assert.equal(await row(page, 'Lake Bakery').getAttribute('open'), '');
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
    const open = row(page, 'Corner Shop').getByRole('button', { name: 'Open Front PC' });
    const closed = row(page, 'Kiosk').getByRole('button', { name: 'Open main server' });
    await fold(row(page, 'Kiosk'));
    assert.ok(await closed.isDisabled());
    await fold(row(page, 'Corner Shop'));
    await open.click();
    await page.waitForFunction(() => window.__rt.callsOf('OpenServer').length === 1);
    assert.deepEqual(await callsOf(page, 'OpenServer'), [['shop.till']]);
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
    await r.locator('.help summary').click();
    await r.getByRole('button', { name: 'Check setup again' }).click();
    await page.waitForFunction(() => window.__rt.callsOf('RunSetup').length === 1);
    assert.deepEqual(await callsOf(page, 'RunSetup'), [['bakery.office']]);

    await push(page, snapshot([server({ status: { checks, setupRunning: true } })]));
    const checking = r.getByRole('button', { name: 'Checking…' });
    assert.ok(await checking.isDisabled());
    assert.equal(await r.locator('.help').getAttribute('open'), '', 'the fold stays open across pushes');
    await push(page, snapshot([server({ paused: true, status: { checks, phase: 'paused' } })]));
    assert.equal(await r.locator('.warning').count(), 0);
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

describe('power button', () => {
  it('switches every switched-on branch off at once and reports errors without stopping', async () => {
    const members = [branch(), branch({ id: 'b2', businessName: 'Kiosk' }), branch({ id: 'b3', businessName: 'Cafe', paused: true })];
    const page = await h.app({ state: snapshot(members), fail: { SetOn: 'Error: the service answered 500' } });
    await power(page).click();
    await page.waitForFunction(() => window.__rt.callsOf('SetOn').length === 2);
    assert.deepEqual(await callsOf(page, 'SetOn'), [['shop.till', false], ['b2', false]]);
    assert.equal(await toast(page).textContent(), 'the service answered 500');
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
    await r.locator('.help summary').click();
    await leave.click();
    assert.equal(await leave.textContent(), 'Yes, leave Corner Shop');
    assert.equal(await r.locator('.help').getAttribute('open'), '');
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
});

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
    assert.equal(await toast(page).textContent(), 'Joined Lake Bakery. Connecting now.');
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
    assert.ok(await toast(page).isHidden());
    assert.equal(await page.getByLabel('Device code').inputValue(), 'ABCD-1234');
    assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 0, 'a first join has no Cancel');
    await page.close();
  });
});

describe('message strip', () => {
  it('shows the latest error and hides 7 seconds after it', async () => {
    const page = await h.app({ state: snapshot([branch()]), fail: { SetOn: 'first' } }, { clock: true });
    await rowSwitch(page, 'Corner Shop').click();
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'first');
    await page.clock.runFor(5000);
    await page.evaluate(() => { window.__rt.fail.SetOn = 'second'; });
    await rowSwitch(page, 'Corner Shop').click();
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'second');
    await page.clock.runFor(6000);
    assert.ok(await toast(page).isVisible(), 'still shown 6 s after the latest message');
    await page.clock.runFor(1100);
    assert.ok(await toast(page).isHidden());
    await page.close();
  });

  it('keeps the last view when State fails', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    await page.evaluate(() => { window.__rt.fail.State = 'the Tarvenhold service isn\'t running'; });
    await rowSwitch(page, 'Corner Shop').click();
    await page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.equal(await toast(page).textContent(), "the Tarvenhold service isn't running");
    assert.equal(await page.locator('.network-row').count(), 1);
    await page.close();
  });
});

describe('open at sign-in', () => {
  it('shows the app setting and changes it', async () => {
    const page = await h.app({ state: snapshot([branch()]), answers: { LaunchAtLogin: true } });
    const box = page.getByLabel('Open at sign-in');
    await page.waitForFunction(() => document.querySelector('.launch input').checked);
    await box.uncheck();
    await page.waitForFunction(() => window.__rt.callsOf('SetLaunchAtLogin').length === 1);
    assert.deepEqual(await callsOf(page, 'SetLaunchAtLogin'), [[false]]);
    await page.close();
  });
});
