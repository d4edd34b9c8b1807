// Building the page's elements, and bringing drawn elements up to date in
// place so that a redraw keeps focus, selection, carets and open folds.

const handlers = ['onclick', 'oninput', 'onchange', 'onsubmit', 'onkeydown', 'ontoggle'];

// h('button', {class, key, focus, onclick, ...attributes or properties}, ...children).
// `key` marks an element that keeps its identity among its siblings; `focus`
// names a control so that the page can find it again after a redraw. Children
// that are null, undefined or false are left out; nested lists are flattened.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null) continue;
    if (name === 'class') el.className = value;
    else if (name === 'key') el.dataset.key = value;
    else if (name === 'focus') el.dataset.focus = value;
    else if (handlers.includes(name)) el[name] = value;
    else if (name in el && typeof value !== 'string') el[name] = value;
    else if (value !== false) el.setAttribute(name, value === true ? '' : value);
  }
  el.append(...kept(children));
  return el;
}

export const kept = (children) => children.flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false);

export function svg(tag, attrs, ...children) {
  const el = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, value);
  el.append(...children);
  return el;
}

const keyOf = (node) => (node.nodeType === Node.ELEMENT_NODE ? node.dataset.key ?? null : null);

function sameKind(a, b) {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== Node.ELEMENT_NODE) return true;
  return a.tagName === b.tagName && a.getAttribute('type') === b.getAttribute('type');
}

// Makes `from` (drawn) look like `to` (just built), changing only what
// differs. Text a person typed stays: an input's current value is theirs,
// not the page's. Handlers come from the new build, so they act on the
// newest state.
export function morph(from, to) {
  if (from.nodeType === Node.TEXT_NODE) {
    if (from.data !== to.data) from.data = to.data;
    return;
  }
  if (from.nodeType !== Node.ELEMENT_NODE) return;
  for (const { name, value } of [...to.attributes]) {
    if (from.getAttribute(name) !== value) from.setAttribute(name, value);
  }
  for (const { name } of [...from.attributes]) {
    if (!to.hasAttribute(name)) from.removeAttribute(name);
  }
  for (const name of handlers) {
    if (from[name] !== to[name]) from[name] = to[name];
  }
  if (from.type === 'checkbox' && from.checked !== to.checked) from.checked = to.checked;
  morphChildren(from, to);
}

function morphChildren(from, to) {
  const keyed = new Map();
  for (const child of from.children) {
    if (keyOf(child) !== null) keyed.set(keyOf(child), child);
  }
  let cursor = from.firstChild;
  for (const next of [...to.childNodes]) {
    const key = keyOf(next);
    let match = null;
    if (key !== null) match = keyed.get(key) ?? null;
    else if (cursor && keyOf(cursor) === null) match = cursor;
    if (match && !sameKind(match, next)) match = null;
    if (!match) {
      from.insertBefore(next, cursor);
      continue;
    }
    keyed.delete(key);
    if (match === cursor) cursor = cursor.nextSibling;
    else from.insertBefore(match, cursor);
    morph(match, next);
  }
  while (cursor) {
    const after = cursor.nextSibling;
    cursor.remove();
    cursor = after;
  }
}
