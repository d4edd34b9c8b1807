// The join form's rewriting fields: the Business ID in capitals and the
// device code as XXXX-XXXX. Each rewrite keeps the caret where the person is
// typing, whatever was typed or pasted.

const clean = (text) => text.toUpperCase().replace(/[^A-Z0-9]/g, '');

// Cleans first, then limits to 8 letters and digits, then adds the hyphen.
export function formatCode(text) {
  const kept = clean(text).slice(0, 8);
  return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
}

// Where the caret goes in the formatted code: after the same number of kept
// characters as before it in what was typed.
function codeCaret(typed, caret) {
  const before = Math.min(clean(typed.slice(0, caret)).length, 8);
  return before > 4 ? before + 1 : before;
}

function rewrite(input, value, caretAt) {
  if (input.value === value) return;
  const caret = caretAt(input.selectionStart ?? input.value.length);
  input.value = value;
  input.setSelectionRange(caret, caret);
}

export function onIdInput(event) {
  const input = event.currentTarget;
  if (event.isComposing) return;
  rewrite(input, input.value.toUpperCase(), (caret) => input.value.slice(0, caret).toUpperCase().length);
}

const lastCode = new WeakMap();

export function onCodeInput(event) {
  const input = event.currentTarget;
  if (event.isComposing) return;
  const before = lastCode.get(input) ?? '';
  let typed = input.value;
  let caret = input.selectionStart ?? typed.length;
  // Deleting only the hyphen changes nothing once the code is rewritten:
  // take the character on the far side of it too.
  const deleting = event.inputType === 'deleteContentBackward' || event.inputType === 'deleteContentForward';
  if (deleting && clean(typed) === clean(before) && typed !== before) {
    const backward = event.inputType === 'deleteContentBackward';
    const at = backward ? caret - 1 : caret;
    if (at >= 0 && at < typed.length) {
      typed = typed.slice(0, at) + typed.slice(at + 1);
      caret = at;
    }
  }
  const value = formatCode(typed);
  if (input.value !== value || typed !== input.value) {
    input.value = value;
    const at = codeCaret(typed, caret);
    input.setSelectionRange(at, at);
  }
  lastCode.set(input, value);
}
