// Modal dialogs, small prompts, a folder picker and passing notices.
import { h, icon } from '../dom.js';
import { t } from '../i18n.js';

let toastHost = null;

// A notice at the bottom of the window; `kind` "error" keeps it longer.
export function toast(text, kind) {
  if (!toastHost) {
    toastHost = h('div.toasts', { role: 'status', 'aria-live': 'polite' });
    document.body.append(toastHost);
  }
  const el = h(`div.toast${kind ? '.' + kind : ''}`, null, text);
  toastHost.append(el);
  setTimeout(() => el.remove(), kind === 'error' ? 9000 : 4500);
  return el;
}

// A modal dialog: `build(close)` gives its content; resolves with what
// `close(value)` is called with (undefined for Esc or the backdrop).
export function modal(title, build, options = {}) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    let done = false;
    const close = (value) => {
      if (done) return;
      done = true;
      backdrop.remove();
      document.removeEventListener('keydown', onKey, true);
      if (previous && previous.focus) previous.focus();
      resolve(value);
    };
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        e.preventDefault();
        close(undefined);
      }
    };
    const box = h(`div.dialog${options.wide ? '.wide' : ''}`, { role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
      h('header.dialog-head', null, h('h2', null, title),
        h('button.icon-button', { title: t('close'), 'aria-label': t('close'), onclick: () => close(undefined) }, icon('close'))),
      build(close));
    const backdrop = h('div.backdrop', { onmousedown: (e) => { if (e.target === backdrop && !options.sticky) close(undefined); } }, box);
    document.body.append(backdrop);
    document.addEventListener('keydown', onKey, true);
    const first = box.querySelector('[data-autofocus]') || box.querySelector('input:not([type=hidden]), textarea, select, button.primary');
    if (first) first.focus();
  });
}

export function confirmDialog(text, okText, danger) {
  return modal(t('appTitle'), (close) => h('div.dialog-body', null,
    h('p', null, text),
    h('div.dialog-actions', null,
      h('button', { onclick: () => close(false) }, t('cancel')),
      h(`button.primary${danger ? '.danger' : ''}`, { onclick: () => close(true) }, okText || 'OK')))).then((v) => v === true);
}

// Asks for one line of text; `check(value)` gives a problem text or null.
export function promptDialog(title, label, value, check) {
  return modal(title, (close) => {
    const input = h('input', { type: 'text', value: value || '', autofocus: true, 'aria-label': label });
    const problem = h('p.field-error', { role: 'alert' });
    const submit = (e) => {
      e.preventDefault();
      const p = check ? check(input.value) : null;
      if (p) {
        problem.textContent = p;
        input.focus();
        return;
      }
      close(input.value);
    };
    return h('form.dialog-body', { onsubmit: submit },
      h('label.field', null, h('span', null, label), input), problem,
      h('div.dialog-actions', null,
        h('button', { type: 'button', onclick: () => close(undefined) }, t('cancel')),
        h('button.primary', { type: 'submit' }, t('save'))));
  });
}

// Picks one of `nodes` (the flattened folder tree); resolves with its listed name.
export function folderPicker(title, nodes, exclude) {
  return modal(title, (close) => h('div.dialog-body.picker', null,
    h('ul.picker-list', null, nodes.filter((n) => n.selectable && n.name !== exclude).map((n) =>
      h('li', null, h('button.picker-item', { style: { paddingLeft: 12 + n.depth * 16 + 'px' }, dataset: { folder: n.name }, onclick: () => close(n.name) },
        icon(n.role || 'folder'), n.label))))));
}

export function shortcutsDialog() {
  return modal(t('shortcuts'), () => h('div.dialog-body', null,
    h('table.shortcuts', null, t('shortcutList').map(([k, d]) => h('tr', null, h('td', null, h('kbd', null, k)), h('td', null, d))))));
}
