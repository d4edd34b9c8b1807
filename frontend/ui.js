// What the page's parts share: the page's own state, the link to the app,
// the message strip and the calls started from controls.

import { h } from './dom.js';

const view = document.getElementById('view');
const toastBox = document.getElementById('toast');
const toastText = toastBox.querySelector('.toast-text');
const toastDetails = toastBox.querySelector('.toast-details');
const toastFold = toastDetails.querySelector('.fold');
const toastCause = toastDetails.querySelector('.fold-body');
const toastOpen = () => toastFold.getAttribute('aria-expanded') === 'true';
function openToastCause(open) {
  toastFold.setAttribute('aria-expanded', String(open));
  toastDetails.classList.toggle('open', open);
  toastCause.hidden = !open;
}
toastFold.onclick = () => openToastCause(!toastOpen());

export const page = {
  state: null,
  mode: 'auto', // 'auto': the view follows the state; 'join': the join form was asked for
  joinError: '', // the last join's error text, as the app gave it
  joinErrorRunning: false, // whether the service ran when that error came
  joinDetailsOpen: false,
  deviceName: '',
  confirmLeave: '', // id of the membership whose leave is being confirmed
  confirmOff: '', // id of a main server being switched off, '*' for the power button
  openDetails: new Set(),
  clientHelp: new Set(), // rows that show how to install a Remote Desktop client
  openedRows: new Set(),
  closedRows: new Set(),
  lastKey: '',
  busy: new Set(), // keys of the calls this page is waiting for (see run)
  focusNext: '', // the control to take the focus once the focused one is gone
  knownMembers: 0, // memberships in the last snapshot of a running service
  launchAtLogin: undefined,
  launchAsked: 0,
};

let link = () => Promise.reject(new Error('not connected'));
export const setLink = (callFn) => { link = callFn; };
export const call = (method, ...args) => link(method, ...args);

let drawer = () => {};
export const setDrawer = (fn) => { drawer = fn; };
export const redraw = () => drawer();

export const focusKey = () => (view.contains(document.activeElement) ? document.activeElement.dataset.focus ?? '' : '');

export function errorText(err) {
  const text = err instanceof Error ? err.message : String(err?.message ?? err);
  return text.replace(/^Error:\s*/, '');
}

// Every message the page shows reads as a sentence: a capital first, a full
// stop (or ?, ! or …) last, also for older texts that have neither.
export function asSentence(text) {
  let t = String(text ?? '').trim().replace(/^Error:\s*/, '').replace(/[\s:;,]+$/, '');
  if (!t) return '';
  t = t.replace(/^\p{Ll}/u, (c) => c.toLocaleUpperCase());
  if (!/[.?!…]["')\]]?$/.test(t)) t += '.';
  return t;
}

// An error text from the app: its first line is the sentence for people,
// whatever follows is the technical cause, shown only under "Details".
export function messageParts(text) {
  const lines = String(text ?? '').replace(/^\s*Error:\s*/, '').split('\n');
  while (lines.length > 1 && !lines[0].trim()) lines.shift();
  return { sentence: asSentence(lines[0]), details: lines.slice(1).join('\n').trim() };
}

// The sentence of a message and, when there is more, a "Details" disclosure
// with the cause. `open` and `onToggle` keep the disclosure as the person
// left it across redraws.
export function messageBody(text, { open = false, onToggle } = {}) {
  const { sentence, details } = messageParts(text);
  return [
    h('p', { class: 'sentence', dir: 'auto' }, sentence),
    details && fold({ key: 'details', label: 'Details', open, onToggle, className: 'details' },
      h('p', { class: 'details-text', dir: 'auto' }, details)),
  ];
}

// A fold: a real button that tells whether it is open, and the part it
// shows. It opens and closes by itself; onToggle hears of it so that the
// next redraw keeps it as it is.
let foldIds = 0;
const foldIdOf = new Map();
export function fold({ key, label, open, focus, onToggle, className = 'help' }, ...content) {
  if (!foldIdOf.has(key)) foldIdOf.set(key, `fold-${++foldIds}`);
  const id = foldIdOf.get(key);
  return h('section', { class: `${className}${open ? ' open' : ''}`, key: className },
    h('button', {
      type: 'button', class: 'fold', 'aria-expanded': String(open), 'aria-controls': id, focus,
      onclick: (event) => {
        const button = event.currentTarget;
        const now = button.getAttribute('aria-expanded') !== 'true';
        button.setAttribute('aria-expanded', String(now));
        button.parentElement.classList.toggle('open', now);
        document.getElementById(id).hidden = !now;
        onToggle?.(now);
      },
    }, label),
    h('div', { class: 'fold-body', id, hidden: !open }, ...content));
}

let toastTimer = 0;
let toastReturn = null;

// kind 'error' or 'done' (a piece of good news). The text's first line is
// shown; the rest goes under "Details".
export function toast(text, kind = 'error') {
  const { sentence, details } = messageParts(text);
  toastText.textContent = sentence;
  toastDetails.hidden = !details;
  openToastCause(false);
  toastDetails.querySelector('.details-text').textContent = details;
  toastBox.className = kind;
  toastBox.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideSoon, 7000);
}

// Someone reading the details, or working in the strip, keeps it.
function hideSoon() {
  if (toastOpen() || toastBox.contains(document.activeElement)) {
    toastTimer = setTimeout(hideSoon, 7000);
    return;
  }
  hideToast();
}

function hideToast() {
  clearTimeout(toastTimer);
  const hadFocus = toastBox.contains(document.activeElement);
  toastBox.hidden = true;
  if (hadFocus && toastReturn?.isConnected) toastReturn.focus();
}

toastBox.querySelector('.toast-close').onclick = hideToast;
toastBox.addEventListener('focusin', (event) => {
  if (!toastBox.contains(event.relatedTarget)) toastReturn = event.relatedTarget;
});

// Text from outside (a business's name in a button) on one line: cut with
// an ellipsis where it doesn't fit, whole in the tooltip.
export const clipped = (text) => h('span', { class: 'clip', dir: 'auto', title: text }, text);

export const spinner = () => h('span', { class: 'spinner', 'aria-hidden': 'true' });

// Runs a call started from a control. While it runs, every control drawn
// for `key` shows it is busy, also across redraws, and can't start it again.
export async function run(key, action, onError = toast) {
  if (page.busy.has(key)) return;
  const focused = focusKey();
  page.busy.add(key);
  redraw();
  try {
    await action();
  } catch (err) {
    onError(errorText(err));
  } finally {
    page.busy.delete(key);
    if (focused && !page.focusNext) page.focusNext = focused;
    redraw();
  }
}

// A button for a call: its busy state lives in the page, not in the button.
export function callButton({ key, label, busyLabel, action, disabled = false, busy = false, onError, ...props }) {
  const running = busy || page.busy.has(key);
  return h('button', {
    type: 'button', ...props, disabled: disabled || running,
    onclick: () => run(key, action, onError),
  }, running ? [spinner(), busyLabel] : label);
}

// Calls a method whose only visible outcome is a possible error.
export async function quietly(method, ...args) {
  try {
    await call(method, ...args);
  } catch (err) {
    toast(errorText(err));
  }
}

export async function refresh() {
  try {
    page.state = await call('State');
    redraw();
  } catch (err) {
    toast(errorText(err));
  }
}

export function repairButton(s, label, busyLabel, className) {
  return callButton({
    key: 'repair', focus: 'repair', class: className, label, busyLabel,
    busy: s.busy === 'service', action: () => call('RepairService'),
  });
}

export function askToJoin() {
  page.mode = 'join';
  redraw();
}
