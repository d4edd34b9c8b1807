// What the page's parts share: the page's own state, the link to the app,
// the message strip and the calls started from controls.

import { h } from './dom.js';

const view = document.getElementById('view');
const toastBox = document.getElementById('toast');
const toastText = toastBox.querySelector('.toast-text');

export const page = {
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

let toastTimer = 0;
let toastReturn = null;

// kind 'error' or 'done' (a piece of good news).
export function toast(text, kind = 'error') {
  toastText.textContent = text;
  toastBox.className = kind;
  toastBox.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, 7000);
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
