// The side bar: the account, "new message", the folder tree with unread
// counts (a message dragged onto a folder moves there), the outbox and the
// account's settings.
import mailCore from '../../../hub/mail-core.js';
import { clear, h, icon } from '../dom.js';
import { t } from '../i18n.js';
import * as app from '../app.js';
import { confirmDialog, promptDialog, toast } from './dialogs.js';

export const DRAG_TYPE = 'application/x-halvrin-messages';

export function sidebar(actions) {
  const accountBox = h('div.account-box');
  const tree = h('nav.folder-tree', { 'aria-label': t('folders') });
  const outboxItem = h('button.folder.outbox-entry', { id: 'outbox-entry', onclick: () => actions.showOutbox() },
    icon('outbox'), h('span.folder-label', null, t('outbox')), h('span.count'));
  const el = h('aside.sidebar', null,
    accountBox,
    h('button.primary.compose-button', { id: 'compose', onclick: () => actions.compose() }, icon('compose'), t('compose')),
    h('div.section-head', null, h('span', null, t('folders')),
      h('button.icon-button.small', { title: t('newFolder'), 'aria-label': t('newFolder'), id: 'new-folder', onclick: () => newFolder(null) }, icon('plus'))),
    tree,
    h('div.sidebar-foot', null, outboxItem,
      h('button.folder', { onclick: () => actions.settings(), id: 'account-settings' }, icon('settings'), h('span.folder-label', null, t('settings'))),
      h('button.folder', { onclick: () => actions.shortcuts() }, icon('keyboard'), h('span.folder-label', null, t('shortcuts')))));

  function renderAccount() {
    const acc = app.account();
    clear(accountBox);
    if (!acc) return;
    const letter = (acc.display_name || acc.email || '?').trim()[0].toUpperCase();
    const picker = app.state.accounts.length > 1
      ? h('select.account-select', { 'aria-label': 'Konto', onchange: (e) => app.selectAccount(e.target.value) },
        app.state.accounts.map((a) => h('option', { value: a.id, selected: a.id === acc.id }, a.email)))
      : null;
    accountBox.append(h('div.avatar', null, letter),
      h('div.account-text', null, h('strong', null, acc.display_name || acc.email), h('small', null, acc.email)),
      picker || '');
  }

  function renderTree() {
    clear(tree);
    const roots = app.state.tree[app.state.accountId] || [];
    const rows = mailCore.flattenTree(roots, app.state.collapsed);
    if (!rows.length) {
      // Before the list arrives the inbox can already be opened from the cache.
      tree.append(folderRow({ name: 'INBOX', label: mailCore.roleLabels[document.documentElement.lang === 'en' ? 'en' : 'de'].inbox,
        role: 'inbox', depth: 0, children: [], selectable: true, unseen: 0 }));
      return;
    }
    for (const n of rows) tree.append(folderRow(n));
  }

  function folderRow(n) {
    const active = n.name === app.state.folder;
    const hasChildren = n.children.length > 0;
    const row = h(`div.folder-row${active ? '.active' : ''}${n.selectable ? '' : '.noselect'}`, {
      style: { paddingLeft: 8 + n.depth * 14 + 'px' },
      dataset: { folder: n.name },
    },
    hasChildren
      ? h(`button.twisty${app.state.collapsed[n.name] ? '' : '.open'}`, { 'aria-label': n.label, onclick: (e) => { e.stopPropagation(); app.toggleCollapsed(n.name); } }, icon('chevron'))
      : h('span.twisty-space'),
    h('button.folder', {
      title: n.path,
      disabled: !n.selectable,
      onclick: (e) => app.openFolder(n.name, e.timeStamp),
      oncontextmenu: (e) => { e.preventDefault(); folderMenu(e, n); },
    }, icon(n.role || 'folder'), h('span.folder-label', null, n.label),
    n.unseen ? h('span.count', { title: t('unread', { n: n.unseen }) }, String(n.unseen)) : null));
    if (n.selectable) {
      row.addEventListener('dragover', (e) => {
        if (e.dataTransfer.types.includes(DRAG_TYPE) && n.name !== app.state.folder) {
          e.preventDefault();
          e.dataTransfer.dropEffect = e.ctrlKey ? 'copy' : 'move';
          row.classList.add('drop');
        }
      });
      row.addEventListener('dragleave', () => row.classList.remove('drop'));
      row.addEventListener('drop', (e) => {
        row.classList.remove('drop');
        const data = e.dataTransfer.getData(DRAG_TYPE);
        if (!data) return;
        e.preventDefault();
        const { folder, uids } = JSON.parse(data);
        actions.moveTo(folder, uids, n.name, e.ctrlKey);
      });
    }
    return row;
  }

  async function newFolder(parent) {
    const delimiter = parent ? parent.delimiter : guessDelimiter();
    const name = await promptDialog(parent ? t('newSubfolder') : t('newFolder'), t('folderName'), '',
      (v) => problemText(v, delimiter));
    if (name === undefined) return;
    try {
      await app.createFolder(mailCore.newFolderName(parent ? parent.name : '', delimiter, name));
    } catch (e) {
      toast(String(e), 'error');
    }
  }

  function guessDelimiter() {
    const f = (app.state.folders[app.state.accountId] || []).find((x) => x.delimiter);
    return f ? f.delimiter : '/';
  }

  function problemText(v, delimiter) {
    const p = mailCore.folderNameProblem(v, delimiter);
    return p ? t('folderProblem_' + p, { delimiter }) : null;
  }

  function folderMenu(e, n) {
    const items = [[t('newSubfolder'), () => newFolder(n)]];
    if (!n.role && n.selectable) {
      items.push([t('renameFolder'), async () => {
        const name = await promptDialog(t('renameFolder'), t('folderName'), n.label, (v) => problemText(v, n.delimiter));
        if (name === undefined) return;
        try {
          await app.renameFolder(n.name, mailCore.renamedFolderName(n.name, n.delimiter, name));
        } catch (err) {
          toast(String(err), 'error');
        }
      }]);
      items.push([t('deleteFolder'), async () => {
        if (!(await confirmDialog(t('deleteFolderConfirm', { name: n.path }), t('deleteFolder'), true))) return;
        try {
          await app.deleteFolder(n.name);
        } catch (err) {
          toast(String(err), 'error');
        }
      }]);
    }
    if (n.selectable) items.push([t('expunge'), () => actions.expunge(n.name)]);
    popupMenu(e.clientX, e.clientY, items);
  }

  function renderOutbox() {
    const c = app.state.outbox[app.state.accountId] || { pending: 0, failed: 0 };
    const n = c.pending + c.failed;
    const count = outboxItem.querySelector('.count');
    count.textContent = n ? String(n) : '';
    count.classList.toggle('failed', c.failed > 0);
  }

  app.on('account', () => { renderAccount(); renderTree(); renderOutbox(); });
  app.on('accounts', renderAccount);
  app.on('folders', renderTree);
  // The list goes first: the tree follows in the next frame.
  app.on('folder', () => requestAnimationFrame(renderTree));
  app.on('outbox', renderOutbox);
  return el;
}

// A small menu at a point; each item is [text, action].
export function popupMenu(x, y, items) {
  const menu = h('div.menu', { role: 'menu' }, items.map(([text, action]) =>
    h('button.menu-item', { role: 'menuitem', onclick: () => { dismiss(); action(); } }, text)));
  const dismiss = () => {
    menu.remove();
    document.removeEventListener('mousedown', outside, true);
    document.removeEventListener('keydown', esc, true);
  };
  const outside = (e) => { if (!menu.contains(e.target)) dismiss(); };
  const esc = (e) => { if (e.key === 'Escape') { e.stopPropagation(); dismiss(); } };
  document.body.append(menu);
  const r = menu.getBoundingClientRect();
  menu.style.left = Math.min(x, innerWidth - r.width - 8) + 'px';
  menu.style.top = Math.min(y, innerHeight - r.height - 8) + 'px';
  document.addEventListener('mousedown', outside, true);
  document.addEventListener('keydown', esc, true);
  const first = menu.querySelector('button');
  if (first) first.focus();
}
