// The list view: this computer's card with its power button, one row per
// business and the footer.

import { h } from './dom.js';
import { canOpen, deviceStatus, machinesOf, memberStatus, nameOf } from './status.js';
import {
  askToJoin, call, callButton, clipped, fold, page, quietly, redraw, refresh, repairButton, run, spinner, toast,
} from './ui.js';

export function askLaunchAtLogin() {
  const asked = ++page.launchAsked;
  call('LaunchAtLogin').then((on) => {
    if (asked !== page.launchAsked) return;
    page.launchAtLogin = on === true;
    redraw();
  }, () => {});
}

// The tick shows the change at once; afterwards it follows the app again:
// its snapshot when that carries the setting, else the app's answer.
async function setLaunchAtLogin(on) {
  page.launchAtLogin = on;
  page.busy.add('launch');
  try {
    await quietly('SetLaunchAtLogin', on);
  } finally {
    page.busy.delete('launch');
  }
  if (typeof page.state?.launchAtLogin === 'boolean') await refresh();
  else askLaunchAtLogin();
}

// The device's name in its businesses (each membership's site name) is what
// people know it by; the host name only stands in while there are none.
// Where businesses name it differently, the name most of them use wins, and
// among equals the one listed first.
export function deviceTitle(s, members) {
  const counts = new Map();
  for (const m of members) {
    const name = (m.siteName ?? '').trim();
    if (name) counts.set(name, (counts.get(name) ?? 0) + 1);
  }
  let best = '';
  for (const [name, n] of counts) if (!best || n > counts.get(best)) best = name;
  return best || (s.service?.deviceName ?? '').replace(/\.local$/, '') || 'This computer';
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

  const deviceName = deviceTitle(s, members);
  const count = members.length;
  return h('section', { class: 'device', key: 'device' },
    power,
    h('div', { class: 'device-text' },
      h('h1', { class: 'device-name', dir: 'auto', title: deviceName }, deviceName),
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
      h('span', { class: 'network-name', dir: 'auto', title: name }, name),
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
    label: clipped(`Open ${m.config?.serverName || 'main server'}`), busyLabel: 'Opening…',
    disabled: !m.config?.serverAddress, action: () => call('OpenServer', m.id),
  });
}

const INSTALL_CLIENT = 'sudo apt install remmina';

function actions(s, m) {
  if (m.role !== 'branch') return null;
  if (s.remoteClient === false && s.platform === 'linux') return installClient(m);
  if (s.remoteClient === false) {
    return h('div', { class: 'actions', key: 'actions' }, h('button', {
      type: 'button', class: 'primary wide', focus: `client:${m.id}`, onclick: () => quietly('GetRemoteClient'),
    }, 'Get Windows App to open the server'));
  }
  return h('div', { class: 'actions', key: 'actions' }, openButton(m, 'open', 'primary wide'));
}

// Linux without a Remote Desktop client that can start: the command that
// installs one, shown in the row, ready to copy.
function installClient(m) {
  const open = page.clientHelp.has(m.id);
  const id = `client-help-${bodyId(m.id)}`;
  return h('div', { class: 'actions', key: 'client' },
    h('button', {
      type: 'button', class: 'primary wide', focus: `client:${m.id}`, 'aria-expanded': String(open), 'aria-controls': id,
      onclick: () => {
        if (open) page.clientHelp.delete(m.id);
        else page.clientHelp.add(m.id);
        redraw();
      },
    }, 'Install a Remote Desktop client'),
    h('div', { class: 'client-help', id, hidden: !open },
      h('p', null, 'Run this in a terminal, then open the server here again:'),
      h('div', { class: 'command' },
        h('code', { dir: 'ltr' }, INSTALL_CLIENT),
        h('button', { type: 'button', focus: `copy:${m.id}`, onclick: (event) => copyCommand(event.currentTarget) }, 'Copy'))));
}

async function copyCommand(button) {
  const code = button.parentElement.querySelector('code');
  try {
    await navigator.clipboard.writeText(INSTALL_CLIENT);
    toast('Copied the command.', 'done');
  } catch {
    // No clipboard for this page: select the command for the person to copy.
    getSelection().selectAllChildren(code);
    toast('Select the command and copy it with Ctrl+C.');
  }
}

// How a main server lets each branch sign in on its own, where the page
// knows it: a Windows login made by the setup's script, or on Linux an
// account of the PC itself, which its Remote Desktop server (xrdp) signs in with.
function serverNote(s) {
  if (s.platform === 'windows') {
    return h('p', { class: 'server-note', key: 'server-note' },
      'Give each branch its own Windows login on this PC with ', h('code', null, 'Add-BranchUser.ps1'),
      ' in C:\\ProgramData\\Tarvenhold.');
  }
  if (s.platform === 'linux') {
    return h('p', { class: 'server-note', key: 'server-note' },
      'Branches sign in over Remote Desktop with this PC\'s own user accounts: give each branch its own account with ',
      h('code', { dir: 'ltr' }, 'sudo adduser <name>'), ' in a terminal.');
  }
  return null;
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
          h('span', { class: 'name', dir: 'auto' }, x.name),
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
  let leaveText = clipped(`Leave ${name}`);
  if (confirming) leaveText = clipped(`Yes, leave ${name}`);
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
      run(leaveKey, async () => {
        await call('Leave', m.id);
        toast(`Left ${name}`, 'done'); // the strip ends it with a full stop unless the name has one
      });
    },
  }, leaveText);

  const setup = m.role === 'server' && callButton({
    key: `setup:${m.id}`, focus: `setup:${m.id}`, busyLabel: 'Starting…',
    label: status.setupRunning ? 'Checking…' : 'Check setup again', disabled: !!status.setupRunning,
    action: () => call('RunSetup', m.id),
  });

  return fold({
    key: `help:${m.id}`, label: 'Help and details', open: page.openDetails.has(m.id), focus: `help:${m.id}`,
    onToggle: (open) => (open ? page.openDetails.add(m.id) : page.openDetails.delete(m.id)),
  },
    h('dl', { class: 'facts' }, facts.map(([label, value]) => [h('dt', null, label), h('dd', { dir: 'auto' }, value ?? '')])),
    checks.length > 0 && h('ul', { class: 'checks', key: 'checks' }, checks.map((c) => h('li', { class: c.ok ? 'ok' : 'bad' },
      h('span', { class: 'check-mark', role: 'img', 'aria-label': c.ok ? 'OK' : 'Needs attention' }, c.ok ? '✓' : '✕'),
      h('span', { class: 'check-text', dir: 'auto' }, c.name, c.info && h('small', { dir: 'auto' }, c.info))))),
    m.role === 'server' && serverNote(s),
    confirming && h('p', { class: 'why off leave-note', key: 'leave-note', dir: 'auto' },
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
