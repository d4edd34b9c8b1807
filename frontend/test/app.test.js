// The page driven by a stand-in for the desktop app's runtime: what it draws
// for each snapshot, and which bridge calls each control makes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { branch, down, server, snapshot } from './fixtures.js';
import { callsOf, harness, power, push, row } from './harness.js';

const h = harness({ runtime: true });

const offAtHeadOffice = [
  { name: 'Front PC', role: 'server', online: false, joined: true, paused: true },
  { name: 'Till 2', role: 'branch', online: true, joined: true, you: true },
];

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
      [down({ serviceProblem: "Another program (python3, PID 4242) is using Tarvenhold's port" }),
        "Another program (python3, PID 4242) is using Tarvenhold's port"],
      [down({ platform: 'darwin', serviceProblem: "Another program is using Tarvenhold's port" }),
        "Another program is using Tarvenhold's port"],
      [down({ platform: 'darwin' }), 'Connect this device to your business'],
      [snapshot([], { serviceVersion: '0.1.0', serviceOutdated: true }), 'Finish updating Tarvenhold'],
      [snapshot([]), 'Connect this device to your business'],
      [snapshot([branch({ siteName: '' })], { service: { deviceName: 'till-2.local' } }), 'till-2'],
    ];
    for (const [state, expected] of cases) {
      await push(page, state);
      assert.equal(await heading(), expected);
    }
    await page.close();
  });

  it('shows who holds the service\'s port, and nothing it answered', async () => {
    const page = await h.app({ state: snapshot([branch()]) });
    await push(page, down({ serviceProblem: "Another program (python3, PID 4242) is using Tarvenhold's port" }));
    assert.equal(await page.locator('#view h1').textContent(),
      "Another program (python3, PID 4242) is using Tarvenhold's port");
    assert.equal(await page.locator('#view button').count(), 0);
    assert.equal(await page.locator('#announce').textContent(),
      "Another program (python3, PID 4242) is using Tarvenhold's port");
    await push(page, snapshot([branch()]));
    assert.notEqual(await page.locator('#view h1').first().textContent(),
      "Another program (python3, PID 4242) is using Tarvenhold's port");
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

  it('calls the service older only when its version is older than the app', async () => {
    const page = await h.app({ state: down() });
    const cases = [
      ['0.1.0', 'This device runs an older Tarvenhold service (0.1.0). Update it to 0.2.1 to see your businesses here. Your connections are kept.'],
      ['0.2.0.9', 'This device runs an older Tarvenhold service (0.2.0.9). Update it to 0.2.1 to see your businesses here. Your connections are kept.'],
      ['0.3.0', 'This device runs a different version of the Tarvenhold service (0.3.0). Change it to 0.2.1 to see your businesses here. Your connections are kept.'],
      ['0.10.0', 'This device runs a different version of the Tarvenhold service (0.10.0). Change it to 0.2.1 to see your businesses here. Your connections are kept.'],
      ['dev', 'This device runs a different version of the Tarvenhold service (dev). Change it to 0.2.1 to see your businesses here. Your connections are kept.'],
    ];
    for (const [version, text] of cases) {
      await push(page, snapshot([], { serviceVersion: version, serviceOutdated: true }));
      assert.equal(await page.locator('.centred p').textContent(), text, version);
    }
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
    // The headline is the worst row's state, never "Online" over a row that can't reach its server.
    ['main server offline', [server(), branch({ config: { serverOnline: false } })], 'Server offline', 'ON', 'wait'],
    ['main server off', [branch({ config: { serverOnline: false, machines: offAtHeadOffice } })], 'Server off', 'ON', 'wait'],
    ["can't open", [branch(), branch({ id: 'b2', status: { serverReachable: false } })], "Can't open", 'ON', 'off'],
    ['refused below failing', [branch({ status: { serverReachable: false } }), server({ status: { phase: 'error' } })], 'Not connected', 'ON', 'off'],
    ['offline below refused', [branch({ config: { serverAddress: '' } }), branch({ id: 'b2', status: { serverReachable: false } })], "Can't open", 'ON', 'off'],
    ['switched-off rows left out', [server(), branch({ paused: true, config: { serverAddress: '' } })], 'Online', 'ON', 'on'],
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
    await push(page, snapshot([branch({ siteName: '' })], { service: { deviceName: '' } }));
    assert.equal(await page.locator('.device-name').textContent(), 'This computer');
    await page.close();
  });
});

