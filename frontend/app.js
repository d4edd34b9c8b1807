// The Tarvenhold window: draws the last snapshot the app pushed and turns
// every control into a call of the app's bridge. The page keeps no state
// about businesses; what it keeps (ui.js) only lives while it is open.

import { h, morph } from './dom.js';
import { onCodeInput, onIdInput } from './fields.js';
import { connect } from './link.js';
import { askLaunchAtLogin, listView } from './list.js';
import { compareVersions, memberStatus, memberships, nameOf } from './status.js';
import {
  askToJoin, call, clipped, errorText, focusKey, fold, messageBody, page, redraw, refresh, repairButton, run, setDrawer,
  setLink, spinner, toast,
} from './ui.js';

const view = document.getElementById('view');
const announcer = document.getElementById('announce');

function chooseView(s, members) {
  const mac = s.platform === 'darwin';
  if (!s.serviceRunning && s.serviceProblem) return ['taken', () => portTakenView(s)];
  if (s.serviceRunning && s.serviceOutdated && members.length === 0 && page.mode !== 'join') {
    return ['update', () => finishUpdateView(s)];
  }
  if (page.mode === 'join' || (s.serviceRunning && members.length === 0) || (!s.serviceRunning && mac)) {
    return ['join', () => joinView(s, members)];
  }
  if (!s.serviceRunning) return ['down', () => serviceDownView(s)];
  return ['list', () => listView(s, members)];
}

// Questions that no longer fit the state go: a main server switched off
// elsewhere, a business that left.
function dropStaleQuestions(members) {
  const on = (m) => !m.paused;
  if (page.confirmOff === '*' && !members.some((m) => on(m) && m.role === 'server')) page.confirmOff = '';
  if (page.confirmOff && page.confirmOff !== '*'
    && !members.some((m) => m.id === page.confirmOff && on(m) && m.role === 'server')) page.confirmOff = '';
  if (page.confirmLeave && !members.some((m) => m.id === page.confirmLeave)) page.confirmLeave = '';
}

// A join error belongs to the service it came from: once that service stops,
// the form's note about it stopping says what matters now.
function dropStaleJoinError(s) {
  if (page.joinError && page.joinErrorRunning && !s.serviceRunning) page.joinError = '';
}

// A redraw into another view starts it afresh at its top; a redraw of the
// same view changes the drawn elements in place, so focus, selection, what
// was typed and the scroll position all stay.
function draw() {
  const s = page.state;
  if (!s) return;
  document.documentElement.classList.toggle('mac', s.platform === 'darwin');
  const members = memberships(s);
  if (s.serviceRunning) page.knownMembers = members.length;
  dropStaleQuestions(members);
  dropStaleJoinError(s);
  // The app's snapshot carries the setting when it can read it; a change
  // the page is making itself shows until the app has it.
  const launchKnown = typeof s.launchAtLogin === 'boolean';
  if (launchKnown && !page.busy.has('launch')) page.launchAtLogin = s.launchAtLogin;
  const [key, build] = chooseView(s, members);
  if (key !== 'join') page.joinError = ''; // the form was left
  show(key, build());
  if (key === 'list' && page.launchAsked === 0 && !launchKnown) askLaunchAtLogin();
  if (key !== 'list') page.launchAsked = 0;
  announce(key, members);
}

function show(key, content) {
  const focused = focusKey();
  if (key !== page.lastKey || !view.firstElementChild) {
    page.lastKey = key;
    view.replaceChildren(content);
    view.scrollTop = 0;
    // The row of a business just joined takes the focus; if it isn't drawn
    // yet, a later redraw gives it. Any other control asked for belonged to
    // the view that went.
    if (!page.focusNext.startsWith('row:')) page.focusNext = '';
    const wanted = page.focusNext && [...view.querySelectorAll('[data-focus]')].find((el) => el.dataset.focus === page.focusNext);
    const target = wanted || content.querySelector('[autofocus]');
    if (target) {
      page.focusNext = '';
      target.focus();
    }
    return;
  }
  morph(view.firstElementChild, content);
  refocus(focused);
}

// Puts the focus back on a control when a redraw took it away: the one
// named by focusNext, or else the one that had it.
function refocus(lost) {
  const active = document.activeElement;
  if (active && active !== document.body) {
    page.focusNext = ''; // the person has moved on
    return;
  }
  const wanted = page.focusNext || lost;
  if (!wanted) return;
  const target = [...view.querySelectorAll('[data-focus]')].find((el) => el.dataset.focus === wanted);
  if (!target || target.disabled) return; // a busy control takes it back once it is free
  page.focusNext = '';
  target.focus({ preventScroll: true });
}

// Screen readers hear a short summary when it changes, not every redraw.
function announce(key, members) {
  let text = view.querySelector('h1')?.textContent ?? '';
  if (key === 'list') text = members.map((m) => `${nameOf(m)}: ${memberStatus(m).short}`).join('. ');
  if (announcer.textContent !== text) announcer.textContent = text;
}

// Escape withdraws an open question and gives the focus back to the
// control that asked it.
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || page.lastKey !== 'list') return;
  if (!page.confirmOff && !page.confirmLeave) return;
  page.focusNext = page.confirmLeave ? `leave:${page.confirmLeave}`
    : page.confirmOff === '*' ? 'power' : `switch:${page.confirmOff}`;
  page.confirmOff = '';
  page.confirmLeave = '';
  event.preventDefault();
  redraw();
});

// ---- views ----

function centredView(heading, text, ...rest) {
  return h('section', { class: 'centred' }, h('h1', null, heading), h('p', null, text), ...rest);
}

function finishUpdateView(s) {
  const older = compareVersions(s.serviceVersion, s.appVersion) < 0;
  const text = older
    ? `This device runs an older Tarvenhold service (${s.serviceVersion}). Update it to ${s.appVersion} to see your businesses here. Your connections are kept.`
    : `This device runs a different version of the Tarvenhold service (${s.serviceVersion}). Change it to ${s.appVersion} to see your businesses here. Your connections are kept.`;
  return centredView('Finish updating Tarvenhold', text,
    repairButton(s, 'Update Tarvenhold', 'Waiting for an administrator…', 'primary wide'));
}

function serviceDownView(s) {
  return centredView("Tarvenhold isn't running in the background",
    'It keeps this device connected to the main server, even when this window is closed. Starting it needs an administrator of this computer.',
    repairButton(s, 'Start Tarvenhold', 'Waiting for an administrator…', 'primary wide'),
    h('button', { type: 'button', class: 'text', focus: 'join', onclick: askToJoin }, 'Join a business instead'));
}

// Another program answers on the service's port: the app shows nothing of
// what it says, only who it is.
function portTakenView(s) {
  return centredView(s.serviceProblem,
    "Tarvenhold shows nothing that program says. Close it, or restart this computer, so that the Tarvenhold service gets its port back.");
}

function failedView(text) {
  return centredView("Tarvenhold couldn't start this window",
    'Close Tarvenhold and open it again. If this keeps happening, install Tarvenhold again.',
    h('button', { type: 'button', class: 'primary wide', onclick: () => location.reload() }, 'Try again'),
    fold({ key: 'failed', label: 'Help and details', open: false }, h('p', { class: 'failure', dir: 'auto' }, text)));
}

// The label names the input, the hint describes it; neither the value nor
// the placeholder becomes part of its name.
function field(label, input, hint) {
  const id = `field-${input.name}`;
  input.id = id;
  if (hint) input.setAttribute('aria-describedby', `${id}-hint`);
  return h('div', { class: 'field' },
    h('label', { class: 'label', for: id }, label), input,
    hint && h('span', { class: 'hint', id: `${id}-hint` }, hint));
}

// The join button's words while a join runs: the administrator's prompt
// first, then the service carrying it out (its status names the business).
function joinLabel(s) {
  const joining = s.busy === 'join' && s.service?.joining;
  return joining ? clipped(`Joining ${String(joining).toUpperCase()}…`) : 'Waiting for an administrator…';
}

// Drawn afresh when it opens and changed in place after that, so a push
// never wipes what someone is typing, not even when the service stops.
function joinView(s, members) {
  // Asked for, the form keeps its words through a stopped service.
  const first = page.mode === 'join' ? page.knownMembers === 0 : members.length === 0;
  const joining = page.busy.has('join');
  // What the person types makes a shown error stale.
  const edited = (rewrite) => (event) => {
    rewrite(event);
    if (!page.joinError) return;
    page.joinError = '';
    redraw();
  };
  const onSubmit = (event) => {
    event.preventDefault();
    const form = event.currentTarget.elements;
    const businessId = form.business.value.trim();
    const code = form.code.value;
    if (!businessId || code.replace('-', '').length !== 8) {
      page.joinError = businessId ? 'Enter the whole device code, like HT58-VKQC.' : 'Enter the Business ID.';
      redraw();
      (businessId ? form.code : form.business).focus();
      return;
    }
    page.joinError = '';
    page.joinDetailsOpen = false;
    page.deviceName = form.device.value;
    run('join', async () => {
      const joined = await call('Join', businessId, code, form.device.value.trim());
      page.mode = 'auto';
      page.joinError = '';
      toast(`Joined ${joined?.businessName || 'the business'}. Connecting now.`, 'done');
      if (joined?.id) page.focusNext = `row:${joined.id}`;
      await refresh();
    }, (text) => {
      page.joinError = text;
      page.joinErrorRunning = !!page.state?.serviceRunning;
    });
  };

  return h('form', { class: 'join', noValidate: true, onsubmit: onSubmit },
    h('h1', null, first ? 'Connect this device to your business' : 'Join another business'),
    h('p', { class: 'lead' }, "Ask your business owner for the Business ID and a device code. Both are in the Tarvenhold portal, next to this device's name."),
    !s.serviceRunning && h('p', { class: 'why wait', key: 'service-note' },
      "Tarvenhold isn't running in the background right now. Joining starts it again."),
    h('div', { class: 'form-error', role: 'alert', key: 'error', hidden: !page.joinError },
      page.joinError && messageBody(page.joinError, {
        open: page.joinDetailsOpen, onToggle: (open) => { page.joinDetailsOpen = open; },
      })),
    field('Business ID', h('input', {
      name: 'business', autocomplete: 'off', spellcheck: false, required: true, autofocus: true,
      placeholder: 'CORNER-SHOP-4821', oninput: edited(onIdInput),
    })),
    field('Device code', h('input', {
      name: 'code', class: 'code', autocomplete: 'off', spellcheck: false, required: true,
      placeholder: 'XXXX-XXXX', oninput: edited(onCodeInput),
    }), '8 letters and numbers. Each code works once.'),
    field("This device's name", h('input', { name: 'device', autocomplete: 'off', dir: 'auto', value: page.deviceName }),
      'Shown to the business owner in the portal.'),
    // Kept in sight at the bottom of the window however small it is.
    h('div', { class: 'submit', key: 'submit' },
      h('button', { type: 'submit', class: 'primary wide', focus: 'join-submit', disabled: joining },
        joining ? [spinner(), joinLabel(s)] : 'Join business')),
    h('p', { class: 'admin-note' }, 'Joining needs an administrator of this computer: it will ask for their password.'),
    page.mode === 'join' && h('button', {
      type: 'button', class: 'text cancel', key: 'cancel',
      onclick: () => {
        page.mode = 'auto';
        page.joinError = '';
        redraw();
      },
    }, 'Cancel'));
}

// ---- start ----

function startFailed(text) {
  page.lastKey = 'failed';
  view.replaceChildren(failedView(text));
  announcer.textContent = view.querySelector('h1').textContent;
}

async function start() {
  const link = await connect();
  if (link.failed) return startFailed(link.failed);
  setLink(link.call);
  setDrawer(draw);
  if (link.sample) document.getElementById('sample-badge').hidden = false;
  view.replaceChildren(document.getElementById('loading').content.cloneNode(true));
  try {
    page.deviceName = String((await call('DeviceName')) ?? '');
  } catch {
    page.deviceName = '';
  }
  try {
    page.state = await call('State');
    link.onState((snapshot) => {
      page.state = snapshot;
      redraw();
    });
  } catch (err) {
    return startFailed(`asking the app for its state: ${errorText(err)}`);
  }
  redraw();
}

start();
