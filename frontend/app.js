// The Tarvenhold window: draws the last snapshot the app pushed and turns
// every control into a call of the app's bridge. The page keeps no state
// about businesses; what it keeps (below) only lives while it is open.

const link = await connect();
const call = link.call;

const view = document.getElementById('view');
const toastBox = document.getElementById('toast');

const page = {
  state: null,
  mode: 'auto', // 'auto': the view follows the state; 'join': the join form was asked for
  joinError: '',
  deviceName: '',
  confirmLeave: '', // id of the membership whose leave is being confirmed
  confirmOff: '', // id of a main server being switched off, '*' for the power button
  openDetails: new Set(),
  openedRows: new Set(),
  closedRows: new Set(),
  lastKey: '',
};

// The desktop app serves its runtime module; in an ordinary browser there is
// none, and the sample data stands in for the app.
async function connect() {
  try {
    return await import('/tarvenhold/runtime.js');
  } catch {
    return await import('./sample.js');
  }
}

// ---- small helpers ----

function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null) continue;
    if (key === 'class') el.className = value;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key in el) el[key] = value;
    else if (value !== false) el.setAttribute(key, value === true ? '' : value);
  }
  el.append(...children.flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false));
  return el;
}

const svg = (tag, attrs, ...children) => {
  const el = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, value);
  el.append(...children);
  return el;
};

function errorText(err) {
  const text = err instanceof Error ? err.message : String(err?.message ?? err);
  return text.replace(/^Error:\s*/, '');
}

let toastTimer = 0;
function toast(text) {
  toastBox.textContent = text;
  toastBox.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastBox.hidden = true;
  }, 7000);
}

const spinner = () => h('span', { class: 'spinner', 'aria-hidden': 'true' });

function showBusy(button, label) {
  button.disabled = true;
  button.replaceChildren(spinner(), label);
}

// Runs an action started from a button: the button is disabled and shows a
// spinner and a short label meanwhile. A redraw during the action replaces
// the button with a fresh one, so restoring the old one is then harmless.
async function busy(button, label, action, onError = toast) {
  const content = [...button.childNodes];
  showBusy(button, label);
  try {
    await action();
  } catch (err) {
    onError(errorText(err));
  } finally {
    button.disabled = false;
    button.replaceChildren(...content);
  }
}

// Calls a method whose only visible outcome is a possible error.
async function quietly(method, ...args) {
  try {
    await call(method, ...args);
  } catch (err) {
    toast(errorText(err));
  }
}

const nameOf = (m) => m.businessName || m.businessId || 'this business';
const memberships = (s) => s?.service?.memberships ?? [];

// ---- state and redraw ----

async function refresh(force) {
  try {
    page.state = await call('State');
    redraw(force);
  } catch (err) {
    toast(errorText(err));
  }
}

function chooseView(s, members) {
  const mac = s.platform === 'darwin';
  const busyMark = s.busy ?? '';
  if (s.serviceRunning && s.serviceOutdated && members.length === 0 && page.mode !== 'join') {
    return ['update:' + busyMark, () => finishUpdateView(s)];
  }
  if (page.mode === 'join' || (s.serviceRunning && members.length === 0) || (!s.serviceRunning && mac)) {
    const first = members.length === 0;
    return ['join:' + first, () => joinView(first)];
  }
  if (!s.serviceRunning) return ['down:' + busyMark, () => serviceDownView(s)];
  return ['list', () => listView(s, members)];
}

function redraw(force = false) {
  const s = page.state;
  if (!s) return;
  document.documentElement.classList.toggle('mac', s.platform === 'darwin');
  const [key, draw] = chooseView(s, memberships(s));
  // A push never wipes a form someone may be typing in; the list always follows.
  if (key !== 'list' && !force && key === page.lastKey) return;
  page.lastKey = key;
  const scroll = view.scrollTop;
  const focused = view.contains(document.activeElement) ? document.activeElement.dataset.focus : undefined;
  const content = draw();
  view.replaceChildren(content);
  view.scrollTop = scroll;
  // Keyboard users keep their place when a push redraws the list.
  const again = focused ? [...content.querySelectorAll('[data-focus]')].find((el) => el.dataset.focus === focused) : undefined;
  (again ?? content.querySelector('[autofocus]'))?.focus({ preventScroll: !!again });
}

// ---- what a membership's state means to people ----

function memberStatus(m) {
  const status = m.status ?? {};
  const config = m.config ?? {};
  const server = config.serverName || 'the main server';
  const make = (kind, short, line, why = '') => ({ kind, short, line, why });
  if (m.paused) return make('idle', 'Off', 'Switched off. Switch on to connect.');
  if (m.role === 'server') {
    if (status.phase === 'online') return make('on', 'Online', 'Branches can connect to this computer');
    if (status.phase === 'error') return make('off', 'Not connected', 'Not connected. Trying again…');
    return make('wait', 'Connecting', 'Connecting…');
  }
  if (status.phase === 'error') return make('off', 'Not connected', 'Not connected. Trying again…');
  if (status.phase !== 'online') return make('wait', 'Connecting', 'Connecting…');
  if (!config.serverAddress || !config.serverOnline) {
    const main = (config.machines ?? []).find((x) => x.role === 'server');
    if (main?.paused) {
      return make('wait', 'Server off', `${server} is switched off`,
        'It connects again when someone switches it back on at head office.');
    }
    return make('wait', 'Server offline', `${server} is offline`,
      "You'll connect automatically as soon as it's back on.");
  }
  if (status.serverReachable === false) {
    return make('off', "Can't open", `Can't open ${server}`,
      "It's online but not accepting connections. Ask whoever looks after it to check Tarvenhold there.");
  }
  return make('on', 'Connected', `Connected to ${server}`);
}

function machinesOf(m) {
  const config = m.config ?? {};
  const status = m.status ?? {};
  let list;
  if (config.machines?.length) {
    list = config.machines;
  } else {
    // A portal that sends no list: show what this device knows by itself.
    const self = {
      name: m.siteName, role: m.role, online: status.phase === 'online',
      ip: status.ip ?? '', joined: true, you: true,
    };
    const main = {
      name: config.serverName || 'Main server', role: 'server', online: !!config.serverOnline,
      ip: config.serverAddress ?? '', joined: true,
    };
    list = m.role === 'server' ? [self] : [main, self];
  }
  if (m.paused) list = list.map((x) => (x.you ? { ...x, online: false, paused: true } : x));
  return list;
}

// ---- views ----

function centredView(heading, text, ...rest) {
  return h('section', { class: 'centred' }, h('h1', null, heading), h('p', null, text), ...rest);
}

function repairButton(s, label, busyLabel, className) {
  const button = h('button', {
    type: 'button', class: className,
    onclick: () => busy(button, busyLabel, () => call('RepairService')),
  }, label);
  if (s.busy === 'service') showBusy(button, busyLabel);
  return button;
}

function finishUpdateView(s) {
  return centredView('Finish updating Tarvenhold',
    `This device runs an older Tarvenhold service (${s.serviceVersion}). Update it to ${s.appVersion} to see your businesses here. Your connections are kept.`,
    repairButton(s, 'Update Tarvenhold', 'Waiting for an administrator…', 'primary wide'));
}

function serviceDownView(s) {
  return centredView("Tarvenhold isn't running in the background",
    'It keeps this device connected to the main server, even when this window is closed. Starting it needs an administrator of this computer.',
    repairButton(s, 'Start Tarvenhold', 'Waiting for an administrator…', 'primary wide'),
    h('button', { type: 'button', class: 'text', onclick: () => askToJoin() }, 'Join a business instead'));
}

function askToJoin() {
  page.mode = 'join';
  redraw(true);
}

function rewriteCode(text) {
  const kept = text.toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 8);
  return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
}

function field(label, input, hint) {
  return h('label', { class: 'field' },
    h('span', { class: 'label' }, label), input,
    hint && h('span', { class: 'hint' }, hint));
}

function joinView(first) {
  const error = h('p', { class: 'form-error', role: 'alert', hidden: !page.joinError }, page.joinError);
  const showError = (text) => {
    page.joinError = text;
    error.textContent = text;
    error.hidden = !text;
  };
  const idField = h('input', {
    name: 'business', autocomplete: 'off', spellcheck: false, required: true, autofocus: true,
    placeholder: 'CORNER-SHOP-4821',
    oninput: () => { idField.value = idField.value.toUpperCase(); },
  });
  const codeField = h('input', {
    name: 'code', class: 'code', autocomplete: 'off', spellcheck: false, required: true,
    placeholder: 'XXXX-XXXX', maxLength: 9,
    oninput: () => { codeField.value = rewriteCode(codeField.value); },
  });
  const nameField = h('input', { name: 'device', autocomplete: 'off', value: page.deviceName });
  const submit = h('button', { type: 'submit', class: 'primary wide' }, 'Join business');

  const onSubmit = (event) => {
    event.preventDefault();
    const businessId = idField.value.trim();
    if (!businessId || codeField.value.replace('-', '').length !== 8) {
      showError(businessId ? 'Enter the whole device code, like HT58-VKQC.' : 'Enter the Business ID.');
      (businessId ? codeField : idField).focus();
      return;
    }
    showError('');
    page.deviceName = nameField.value;
    busy(submit, 'Waiting for an administrator…', async () => {
      const joined = await call('Join', businessId, codeField.value, nameField.value.trim());
      page.mode = 'auto';
      page.joinError = '';
      toast(`Joined ${joined?.businessName || 'the business'}. Connecting now.`);
      await refresh(true);
    }, showError);
  };

  const form = h('form', { class: 'join', noValidate: true, onsubmit: onSubmit },
    h('h1', null, first ? 'Connect this device to your business' : 'Join another business'),
    h('p', { class: 'lead' }, "Ask your business owner for the Business ID and a device code. Both are in the Tarvenhold portal, next to this device's name."),
    error,
    field('Business ID', idField),
    field('Device code', codeField, '8 letters and numbers. Each code works once.'),
    field("This device's name", nameField, 'Shown to the business owner in the portal.'),
    submit,
    h('p', { class: 'admin-note' }, 'Joining needs an administrator of this computer: it will ask for their password.'),
    !first && h('button', {
      type: 'button', class: 'text cancel',
      onclick: () => {
        page.mode = 'auto';
        page.joinError = '';
        redraw(true);
      },
    }, 'Cancel'));
  return form;
}

function listView(s, members) {
  const launch = h('input', {
    type: 'checkbox', 'data-focus': 'launch',
    onchange: () => quietly('SetLaunchAtLogin', launch.checked),
  });
  call('LaunchAtLogin').then((on) => { launch.checked = on === true; }, () => {});

  const outdated = s.serviceOutdated && h('div', { class: 'notice' },
    h('span', null, `Tarvenhold's background service is version ${s.serviceVersion}. Update it to match this app (${s.appVersion}).`),
    repairButton(s, 'Update', 'Updating…', ''));

  return h('div', { class: 'list' },
    s.update && h('div', { class: 'notice' },
      h('span', null, `Tarvenhold ${s.update.version} is available.`),
      h('button', { type: 'button', onclick: () => quietly('DownloadUpdate') }, 'Download')),
    outdated,
    deviceCard(s, members),
    page.confirmOff === '*' && deviceConfirm(members),
    h('h2', { class: 'section-title' }, 'Networks'),
    h('div', { class: 'networks' }, members.map((m) => networkRow(s, m, members.length))),
    h('div', { class: 'footer' },
      h('button', { type: 'button', class: 'text', 'data-focus': 'join', onclick: () => askToJoin() }, 'Join a network'),
      h('label', { class: 'launch' }, launch, 'Open at sign-in')),
    h('p', { class: 'version' }, `Tarvenhold ${s.appVersion}`));
}

function pill(kind, text) {
  return h('span', { class: `pill ${kind}` }, text);
}

function deviceCard(s, members) {
  const on = members.filter((m) => !m.paused);
  const servers = on.filter((m) => m.role === 'server');
  const online = on.filter((m) => m.status?.phase === 'online');
  let kind = 'wait';
  let text = 'Connecting';
  if (on.length === 0) [kind, text] = ['idle', 'Off'];
  else if (online.length === on.length) [kind, text] = ['on', 'Online'];
  else if (on.some((m) => m.status?.phase === 'error')) [kind, text] = ['off', 'Not connected'];

  const anyOn = on.length > 0;
  const power = h('button', {
    type: 'button', class: 'power', role: 'switch', 'aria-checked': String(anyOn), 'data-focus': 'power',
    'aria-label': 'Tarvenhold on this computer',
    onclick: () => {
      if (anyOn && servers.length && page.confirmOff !== '*') {
        page.confirmOff = '*';
        redraw(true);
        return;
      }
      power.disabled = true;
      switchAll(members, !anyOn);
    },
  }, h('span', { class: 'power-symbol', 'aria-hidden': 'true' }), h('span', { class: 'power-label' }, anyOn ? 'ON' : 'OFF'));

  const deviceName = (s.service?.deviceName ?? '').replace(/\.local$/, '') || 'This computer';
  const count = members.length;
  return h('section', { class: 'device' },
    power,
    h('div', { class: 'device-text' },
      h('h1', { class: 'device-name' }, deviceName),
      h('p', { class: 'device-count' }, `${count} network${count === 1 ? '' : 's'}`),
      pill(kind, text)));
}

function confirmBox(text, onSwitchOff) {
  return h('div', { class: 'why off confirm' },
    h('p', null, text),
    h('div', { class: 'buttons' },
      h('button', {
        type: 'button', class: 'danger',
        onclick: (e) => {
          e.currentTarget.disabled = true;
          onSwitchOff();
        },
      }, 'Switch off'),
      h('button', {
        type: 'button',
        onclick: () => {
          page.confirmOff = '';
          redraw(true);
        },
      }, 'Keep on')));
}

function deviceConfirm(members) {
  const names = members.filter((m) => !m.paused && m.role === 'server').map(nameOf).join(', ');
  return confirmBox(`This computer is the main server of ${names}. Their branches won't be able to connect until you switch it back on.`,
    () => switchAll(members, false));
}

async function switchAll(members, on) {
  page.confirmOff = '';
  for (const m of members) {
    if (!m.paused === on) continue;
    await quietly('SetOn', m.id, on);
  }
  await refresh(true);
}

function rowSwitch(m, label) {
  const on = !m.paused;
  const button = h('button', {
    type: 'button', class: 'switch', role: 'switch', 'aria-checked': String(on), 'data-focus': `switch:${m.id}`,
    'aria-label': `Tarvenhold for ${label}`,
    onclick: (event) => {
      // The switch sits in the row's summary: it must never fold the row.
      event.preventDefault();
      event.stopPropagation();
      if (on && m.role === 'server') {
        page.confirmOff = page.confirmOff === m.id ? '' : m.id;
        redraw(true);
        return;
      }
      button.disabled = true;
      switchAll([m], !on);
    },
  }, h('span', { class: 'knob', 'aria-hidden': 'true' }), h('span', { class: 'switch-label' }, on ? 'On' : 'Off'));
  return button;
}

function rememberRow(id, open) {
  (open ? page.openedRows : page.closedRows).add(id);
  (open ? page.closedRows : page.openedRows).delete(id);
}

function networkRow(s, m, count) {
  const name = nameOf(m);
  const st = memberStatus(m);
  // The question before switching off a main server shows inside its row.
  const isOpen = page.openedRows.has(m.id) || (count === 1 && !page.closedRows.has(m.id)) || page.confirmOff === m.id;
  const row = h('details', { class: `network-row${m.paused ? ' paused' : ''}`, open: isOpen });
  row.dataset.id = m.id;
  const summary = h('summary', {
    'data-focus': `row:${m.id}`,
    onclick: () => rememberRow(m.id, !row.open),
  },
  h('span', { class: 'chevron', 'aria-hidden': 'true' }),
  h('span', { class: 'network-name' }, name),
  h('span', { class: `short ${st.kind}` }, st.short),
  rowSwitch(m, name));

  const failedCheck = (m.status?.checks ?? []).some((c) => !c.ok);
  row.append(summary, h('div', { class: 'row-body' },
    h('p', { class: `status-line ${st.kind}` }, st.line),
    page.confirmOff === m.id && confirmBox(
      "Branches won't be able to connect to this computer until you switch it back on.",
      () => switchAll([m], false)),
    st.why && h('p', { class: `why ${st.kind}` }, st.why),
    !m.paused && actions(s, m),
    machineList(m, name),
    failedCheck && !m.paused && h('p', { class: 'why off warning' },
      'Something on this computer needs fixing. Open ', h('b', null, 'Help and details'),
      ' below, or send it to your IT person.'),
    details(s, m, st, name)));
  return row;
}

function actions(s, m) {
  if (m.role !== 'branch') return null;
  if (s.remoteClient === false) {
    return h('div', { class: 'actions' }, h('button', {
      type: 'button', class: 'primary wide', onclick: () => quietly('GetRemoteClient'),
    }, 'Get Windows App to open the server'));
  }
  const server = m.config?.serverName || 'main server';
  const open = h('button', {
    type: 'button', class: 'primary wide', disabled: !m.config?.serverAddress, 'data-focus': `open:${m.id}`,
    onclick: () => busy(open, 'Opening…', () => call('OpenServer', m.id)),
  }, `Open ${server}`);
  return h('div', { class: 'actions' }, open);
}

function machineList(m, name) {
  return h('section', { class: 'machines', 'aria-label': `Computers in ${name}` },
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
  const fold = h('details', { class: 'help', open: page.openDetails.has(m.id) });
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
  const leaving = s.busy === `leave:${m.id}`;
  const leave = h('button', {
    type: 'button', class: 'danger', disabled: leaving, 'data-focus': `leave:${m.id}`,
    onclick: () => {
      if (page.confirmLeave !== m.id) {
        page.confirmLeave = m.id;
        page.openDetails.add(m.id);
        redraw(true);
        return;
      }
      page.confirmLeave = '';
      busy(leave, 'Waiting for an administrator…', () => call('Leave', m.id));
    },
  }, confirming ? `Yes, leave ${name}` : leaving ? 'Leaving…' : `Leave ${name}`);

  let setup = null;
  if (m.role === 'server') {
    setup = h('button', {
      type: 'button', disabled: !!status.setupRunning, 'data-focus': `setup:${m.id}`,
      onclick: () => busy(setup, 'Starting…', () => call('RunSetup', m.id)),
    }, status.setupRunning ? 'Checking…' : 'Check setup again');
  }

  fold.append(
    h('summary', {
      'data-focus': `help:${m.id}`,
      onclick: () => {
        if (fold.open) page.openDetails.delete(m.id);
        else page.openDetails.add(m.id);
      },
    }, 'Help and details'),
    h('dl', { class: 'facts' }, facts.map(([label, value]) => [h('dt', null, label), h('dd', null, value ?? '')])),
    checks.length > 0 && h('ul', { class: 'checks' }, checks.map((c) => h('li', { class: c.ok ? 'ok' : 'bad' },
      h('span', { class: 'check-mark', role: 'img', 'aria-label': c.ok ? 'OK' : 'Needs attention' }, c.ok ? '✓' : '✕'),
      h('span', { class: 'check-text' }, c.name, c.info && h('small', null, c.info))))),
    m.role === 'server' && h('p', { class: 'server-note' },
      'Give each branch its own Windows login on this PC with ', h('code', null, 'Add-BranchUser.ps1'),
      ' in C:\\ProgramData\\Tarvenhold.'),
    confirming && h('p', { class: 'why off leave-note' },
      `This computer will disconnect from ${name}. Joining again needs a new device code.`),
    h('div', { class: 'buttons' }, setup, leave));
  return fold;
}

// ---- start ----

async function start() {
  const deviceName = call('DeviceName');
  view.replaceChildren(document.getElementById('loading').content.cloneNode(true));
  try {
    page.deviceName = String((await deviceName) ?? '');
  } catch {
    page.deviceName = '';
  }
  await refresh(true);
  link.onState((snapshot) => {
    page.state = snapshot;
    redraw(false);
  });
}

start();
