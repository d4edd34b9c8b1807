// The list view: this computer's card with its power button, one row per
// business and the footer.

import { h } from './dom.js';
import { canOpen, deviceStatus, machinesOf, memberStatus, nameOf } from './status.js';
import { askToJoin, call, callButton, page, quietly, redraw, refresh, repairButton, run, spinner } from './ui.js';

export function askLaunchAtLogin() {
  const asked = ++page.launchAsked;
  call('LaunchAtLogin').then((on) => {
    if (asked !== page.launchAsked) return;
    page.launchAtLogin = on === true;
    redraw();
  }, () => {});
}

async function setLaunchAtLogin(on) {
  page.launchAtLogin = on;
  await quietly('SetLaunchAtLogin', on);
  askLaunchAtLogin();
}

export function listView(s, members) {
  const outdated = s.serviceOutdated && h('div', { class: 'notice', key: 'outdated' },
    h('span', null, `Tarvenhold's background service is version ${s.serviceVersion}. Update it to match this app (${s.appVersion}).`),
    repairButton(s, 'Update', 'Updating…', ''));

  return h('div', { class: 'list' },
    s.update && h('div', { class: 'notice', key: 'update' },
      h('span', null, `Tarvenhold ${s.update.version} is available.`),
      h('button', { type: 'button', focus: 'download', onclick: () => quietly('DownloadUpdate') }, 'Download')),
    outdated,
    deviceCard(s, members),
    page.confirmOff === '*' && deviceConfirm(members),
    h('h2', { class: 'section-title', key: 'title' }, 'Networks'),
    h('div', { class: 'networks', key: 'networks' }, members.map((m) => networkRow(s, m, members.length))),
    h('div', { class: 'footer', key: 'footer' },
      h('button', { type: 'button', class: 'text', focus: 'join', onclick: askToJoin }, 'Join a network'),
      h('label', { class: 'launch' }, h('input', {
        type: 'checkbox', focus: 'launch', checked: page.launchAtLogin === true,
        onchange: (event) => setLaunchAtLogin(event.currentTarget.checked),
      }), 'Open at sign-in')),
    h('p', { class: 'version', key: 'version' }, `Tarvenhold ${s.appVersion}`));
}

function deviceCard(s, members) {
  const on = members.filter((m) => !m.paused);
  const servers = on.filter((m) => m.role === 'server');
  const { kind, text } = deviceStatus(members);
  const anyOn = on.length > 0;
  const power = h('button', {
    type: 'button', class: 'power', role: 'switch', 'aria-checked': String(anyOn), focus: 'power',
    'aria-label': 'Tarvenhold on this computer', disabled: page.busy.has('power'),
    onclick: () => {
      if (anyOn && servers.length && page.confirmOff !== '*') {
        page.confirmOff = '*';
        redraw();
        return;
      }
      switchMembers(members, !anyOn, 'power');
    },
  }, h('span', { class: 'power-symbol', 'aria-hidden': 'true' }), h('span', { class: 'power-label' }, anyOn ? 'ON' : 'OFF'));

  const deviceName = (s.service?.deviceName ?? '').replace(/\.local$/, '') || 'This computer';
  const count = members.length;
  return h('section', { class: 'device', key: 'device' },
    power,
    h('div', { class: 'device-text' },
      h('h1', { class: 'device-name' }, deviceName),
      h('p', { class: 'device-count' }, `${count} network${count === 1 ? '' : 's'}`),
      h('span', { class: `pill ${kind}` }, text)));
}

// askedBy: the control that asked, which takes the focus when the box goes.
function confirmBox(key, text, askedBy, onSwitchOff) {
  return h('div', { class: 'why off confirm', key },
    h('p', null, text),
    h('div', { class: 'buttons' },
      h('button', {
        type: 'button', class: 'danger', focus: `${key}:off`,
        onclick: () => {
          page.focusNext = askedBy;
          onSwitchOff();
        },
      }, 'Switch off'),
      h('button', {
        type: 'button', focus: `${key}:keep`,
        onclick: () => {
          page.confirmOff = '';
          page.focusNext = askedBy;
          redraw();
        },
      }, 'Keep on')));
}

function deviceConfirm(members) {
  const names = members.filter((m) => !m.paused && m.role === 'server').map(nameOf).join(', ');
  return confirmBox('device-confirm',
    `This computer is the main server of ${names}. Their branches won't be able to connect until you switch it back on.`,
    'power', () => switchMembers(members, false, 'power'));
}

function switchMembers(members, on, key) {
  page.confirmOff = '';
  return run(key, async () => {
    for (const m of members) {
      if (!m.paused === on) continue;
      await quietly('SetOn', m.id, on);
    }
    await refresh();
  });
}

function rowSwitch(m, label) {
  const on = !m.paused;
  const key = `switch:${m.id}`;
  return h('button', {
    type: 'button', class: 'switch', role: 'switch', 'aria-checked': String(on), focus: key,
    'aria-label': `Tarvenhold for ${label}`, disabled: page.busy.has(key),
    onclick: () => {
      if (on && m.role === 'server') {
        page.confirmOff = page.confirmOff === m.id ? '' : m.id;
        redraw();
        return;
      }
      switchMembers([m], !on, key);
    },
  }, h('span', { class: 'knob', 'aria-hidden': 'true' }), h('span', { class: 'switch-label' }, on ? 'On' : 'Off'));
}

function rememberRow(id, open) {
  (open ? page.openedRows : page.closedRows).add(id);
  (open ? page.closedRows : page.openedRows).delete(id);
}

const rowOpen = (m, count) => page.openedRows.has(m.id) || (count === 1 && !page.closedRows.has(m.id))
  || page.confirmOff === m.id;

let rowIds = 0;
const bodyIds = new Map();
const bodyId = (id) => {
  if (!bodyIds.has(id)) bodyIds.set(id, `row-body-${++rowIds}`);
  return bodyIds.get(id);
};

// The row's head holds two controls side by side: the fold's own button
// (name and state) and the on/off switch.
function networkRow(s, m, count) {
  const name = nameOf(m);
  const st = memberStatus(m);
  const open = rowOpen(m, count);
  const failedCheck = (m.status?.checks ?? []).some((c) => !c.ok);
  return h('section', { class: `network-row${m.paused ? ' paused' : ''}${open ? ' open' : ''}`, key: m.id },
    h('div', { class: 'row-head' },
      h('button', {
        type: 'button', class: 'row-toggle', focus: `row:${m.id}`,
        'aria-expanded': String(open), 'aria-controls': bodyId(m.id),
        onclick: () => {
          rememberRow(m.id, !open);
          if (open && page.confirmOff === m.id) page.confirmOff = '';
          redraw();
        },
      },
      h('span', { class: 'chevron', 'aria-hidden': 'true' }),
      h('span', { class: 'network-name' }, name),
      h('span', { class: `short ${st.kind}` }, st.short)),
      rowSwitch(m, name)),
    !open && canOpen(s, m) && h('div', { class: 'row-quick', key: 'quick' }, openButton(m, 'quick', 'primary')),
    h('div', { class: 'row-body', id: bodyId(m.id), hidden: !open, key: 'body' },
      h('p', { class: `status-line ${st.kind}` }, st.line),
      page.confirmOff === m.id && confirmBox(`confirm:${m.id}`,
        "Branches won't be able to connect to this computer until you switch it back on.",
        `switch:${m.id}`, () => switchMembers([m], false, `switch:${m.id}`)),
      st.why && h('p', { class: `why ${st.kind}`, key: 'why' }, st.why),
      !m.paused && actions(s, m),
      machineList(m, name),
      failedCheck && !m.paused && h('p', { class: 'why off warning', key: 'warning' },
        'Something on this computer needs fixing. Open ', h('b', null, 'Help and details'),
        ' below, or send it to your IT person.'),
      details(s, m, st, name)));
}

function openButton(m, place, className) {
  return callButton({
    key: `open:${m.id}`, focus: `${place}:${m.id}`, class: className,
    label: `Open ${m.config?.serverName || 'main server'}`, busyLabel: 'Opening…',
    disabled: !m.config?.serverAddress, action: () => call('OpenServer', m.id),
  });
}

function actions(s, m) {
  if (m.role !== 'branch') return null;
  if (s.remoteClient === false) {
    return h('div', { class: 'actions', key: 'actions' }, h('button', {
      type: 'button', class: 'primary wide', focus: `client:${m.id}`, onclick: () => quietly('GetRemoteClient'),
    }, 'Get Windows App to open the server'));
  }
  return h('div', { class: 'actions', key: 'actions' }, openButton(m, 'open', 'primary wide'));
}

function machineList(m, name) {
  return h('section', { class: 'machines', key: 'machines', 'aria-label': `Computers in ${name}` },
    h('h3', null, 'In this network'),
    h('ul', null, machinesOf(m).map((x) => {
      let state = 'Offline';
      if (!x.joined) state = 'Not set up';
      else if (x.online) state = 'Online';
      else if (x.paused) state = 'Switched off';
      const cls = !x.joined ? 'pending' : x.online ? 'online' : 'offline';
      return h('li', { class: `machine ${cls}`, title: x.ip || null },
        h('span', { class: 'dot', 'aria-hidden': 'true' }),
        h('span', { class: 'machine-name' },
          h('span', { class: 'name' }, x.name),
          x.you && h('span', { class: 'tag you' }, 'You'),
          x.role === 'server' && h('span', { class: 'tag server' }, 'Main server')),
        h('span', { class: 'machine-state' }, state));
    })));
}

function details(s, m, st, name) {
  const status = m.status ?? {};
  const config = m.config ?? {};
  const facts = [
    ["This computer's name here", m.siteName],
    ['Business ID', m.businessId],
    ['Private address', status.ip || 'Not connected'],
  ];
  if (m.role === 'branch') {
    facts.push(['Main server address', config.serverAddress || 'Offline']);
    if (m.rdpAddress) facts.push(['Remote Desktop address', m.rdpAddress]);
  }
  facts.push(['Tarvenhold version', s.appVersion]);
  if (st.why && st.kind === 'off' && status.message) facts.push(['Last error', status.message]);

  const checks = status.checks ?? [];
  const confirming = page.confirmLeave === m.id;
  const leaveKey = `leave:${m.id}`;
  const waiting = page.busy.has(leaveKey);
  const leaving = s.busy === leaveKey;
  let leaveText = `Leave ${name}`;
  if (confirming) leaveText = `Yes, leave ${name}`;
  else if (leaving) leaveText = 'Leaving…';
  else if (waiting) leaveText = [spinner(), 'Waiting for an administrator…'];
  const leave = h('button', {
    type: 'button', class: 'danger', disabled: leaving || waiting, focus: leaveKey,
    onclick: () => {
      if (page.confirmLeave !== m.id) {
        page.confirmLeave = m.id;
        page.openDetails.add(m.id);
        redraw();
        return;
      }
      page.confirmLeave = '';
      run(leaveKey, () => call('Leave', m.id));
    },
  }, leaveText);

  const setup = m.role === 'server' && callButton({
    key: `setup:${m.id}`, focus: `setup:${m.id}`, busyLabel: 'Starting…',
    label: status.setupRunning ? 'Checking…' : 'Check setup again', disabled: !!status.setupRunning,
    action: () => call('RunSetup', m.id),
  });

  return h('details', { class: 'help', key: 'help', open: page.openDetails.has(m.id) },
    h('summary', {
      focus: `help:${m.id}`,
      onclick: (event) => {
        if (event.currentTarget.parentElement.open) page.openDetails.delete(m.id);
        else page.openDetails.add(m.id);
      },
    }, 'Help and details'),
    h('dl', { class: 'facts' }, facts.map(([label, value]) => [h('dt', null, label), h('dd', null, value ?? '')])),
    checks.length > 0 && h('ul', { class: 'checks', key: 'checks' }, checks.map((c) => h('li', { class: c.ok ? 'ok' : 'bad' },
      h('span', { class: 'check-mark', role: 'img', 'aria-label': c.ok ? 'OK' : 'Needs attention' }, c.ok ? '✓' : '✕'),
      h('span', { class: 'check-text' }, c.name, c.info && h('small', null, c.info))))),
    m.role === 'server' && h('p', { class: 'server-note', key: 'server-note' },
      'Give each branch its own Windows login on this PC with ', h('code', null, 'Add-BranchUser.ps1'),
      ' in C:\\ProgramData\\Tarvenhold.'),
    confirming && h('p', { class: 'why off leave-note', key: 'leave-note' },
      `This computer will disconnect from ${name}. Joining again needs a new device code.`),
    h('div', { class: 'buttons', key: 'buttons' }, setup, leave,
      confirming && h('button', {
        type: 'button', focus: `leave-cancel:${m.id}`,
        onclick: () => {
          page.confirmLeave = '';
          page.focusNext = leaveKey;
          redraw();
        },
      }, 'Cancel')));
}
