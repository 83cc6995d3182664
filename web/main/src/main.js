// The main window's mail application: lays out the side bar, the message
// list and the reader, connects them to the application's actions, the
// core's events and the keyboard.
import * as core from './bridge.js';
import mailCore from '../../hub/mail-core.js';
import { h, icon } from './dom.js';
import { t } from './i18n.js';
import * as app from './app.js';
import { addAccountDialog, accountSettingsDialog, welcome } from './views/accounts.js';
import { composeDialog, forwardStart, replyStart } from './views/compose.js';
import { confirmDialog, folderPicker, shortcutsDialog, toast } from './views/dialogs.js';
import { sidebar } from './views/folders.js';
import { MessageList } from './views/list.js';
import { outboxDialog } from './views/outbox.js';
import { Reader } from './views/reader.js';
import './page.css';

const root = document.getElementById('app');
const status = document.getElementById('status');

// --- actions the views call ------------------------------------------------------

let syncTimer = null;
function syncSoon(delay = 800) {
  clearTimeout(syncTimer);
  syncTimer = setTimeout(() => list.sync(), delay);
}

function byFolder(refs) {
  const groups = new Map();
  for (const r of refs) {
    if (!groups.has(r.folder)) groups.set(r.folder, []);
    groups.get(r.folder).push(r);
  }
  return groups;
}

async function flagChange(refs, flag, add, patch) {
  list.patch(refs.map((r) => r.uid), patch);
  for (const [folder, group] of byFolder(refs)) {
    try {
      const r = await app.change({ kind: 'flags', folder, uids: group.map((g) => g.uid), flags: [flag], add });
      if (r.queued) toast(t('changeQueued'));
    } catch (e) {
      toast(String(e), 'error');
    }
  }
  if (app.state.online) syncSoon();
}

const actions = {
  compose: (start) => composeDialog(start || {}, afterSend),
  composeTo: (address) => composeDialog({ to: [address] }, afterSend),
  reply: (ref, body, all) => composeDialog(replyStart(ref, body, all), afterSend),
  forward: (ref, body) => composeDialog(forwardStart(ref, body), afterSend),
  open: (ref) => {
    reader.open(ref, lastClick);
    if (ref.header && !ref.header.seen) {
      actions.markSeen([ref], true);
    }
  },
  selection: (refs) => {
    if (refs.length > 1) bulkView(refs);
    else if (!refs.length) reader.showPlaceholder(t('selectMessage'));
  },
  flag: (refs, add) => flagChange(refs, 'flagged', add, (hdr) => { hdr.flagged = add; }).then(() => refreshReader(refs)),
  markSeen: (refs, add) => {
    const changing = refs.filter((r) => !r.header || r.header.seen !== add);
    if (!changing.length) return Promise.resolve();
    for (const [folder, group] of byFolder(changing)) app.adjustUnseen(folder, add ? -group.length : group.length);
    return flagChange(changing, 'seen', add, (hdr) => { hdr.seen = add; });
  },
  moveDialog: async (refs, copy) => {
    const dst = await folderPicker(copy ? t('copyTo') : t('moveTo'), app.folderNodes(), refs[0] && refs[0].folder);
    if (dst) await moveRefs(refs, dst, copy);
  },
  moveTo: (folder, uids, dst, copy) => moveRefs(uids.map((uid) => ({ folder, uid })), dst, copy),
  remove: async (refs, permanent) => {
    if (!refs.length) return;
    if (permanent && !(await confirmDialog(t('deleteForeverConfirm', { n: refs.length }), t('deleteForever'), true))) return;
    list.drop(refs.map((r) => r.uid));
    reader.showPlaceholder(t('selectMessage'));
    for (const [folder, group] of byFolder(refs)) {
      try {
        const r = await app.change({ kind: 'delete', folder, uids: group.map((g) => g.uid), permanent: !!permanent });
        if (r.queued) toast(t('changeQueued'));
      } catch (e) {
        toast(String(e), 'error');
      }
    }
    afterMove();
  },
  expunge: async (folder) => {
    try {
      await core.expunge(app.account(), folder);
      if (folder === app.state.folder) list.sync();
    } catch (e) {
      app.noteError(e);
      toast(String(e), 'error');
    }
  },
  showOutbox: () => outboxDialog(),
  settings: () => app.account() && accountSettingsDialog(app.account()),
  shortcuts: () => shortcutsDialog(),
  listChanged: () => {},
};

async function moveRefs(refs, dst, copy) {
  if (!copy) {
    list.drop(refs.filter((r) => r.folder === list.folder || list.search).map((r) => r.uid));
    if (reader.current && refs.some((r) => r.uid === reader.current.ref.uid)) reader.showPlaceholder(t('selectMessage'));
  }
  for (const [folder, group] of byFolder(refs)) {
    if (folder === dst) continue;
    try {
      const r = await app.change({ kind: copy ? 'copy' : 'move', src: folder, dst, uids: group.map((g) => g.uid) });
      if (r.queued) toast(t('changeQueued'));
    } catch (e) {
      toast(String(e), 'error');
    }
  }
  afterMove(dst);
}

function afterMove(dst) {
  if (app.state.online) {
    syncSoon(300);
    app.refreshFolderStatus(app.state.folder);
    if (dst) app.refreshFolderStatus(dst);
  }
}

function afterSend(result, ref) {
  const sent = app.folderByRole('sent', 'Sent');
  if (ref) list.patch([ref.uid], (hdr) => { if (ref.mode === 'forward') hdr.forwarded = true; else hdr.answered = true; });
  if (sent && sent.name === app.state.folder) syncSoon(200);
  else if (sent) app.refreshFolderStatus(sent.name);
}

function refreshReader(refs) {
  if (reader.current && reader.current.body && refs.some((r) => r.uid === reader.current.ref.uid)) {
    const b = reader.current.body;
    const hdr = refs.find((r) => r.uid === reader.current.ref.uid).header;
    if (hdr && b.flags) b.flags.flagged = hdr.flagged;
  }
}

function bulkView(refs) {
  reader.generation += 1;
  reader.current = null;
  reader.show(h('div.reader-empty', null, icon('mail', 'big'),
    h('p', null, t('selected', { n: refs.length })),
    h('div.bulk-actions', null,
      h('button', { onclick: () => actions.markSeen(list.selected(), true) }, t('markRead')),
      h('button', { onclick: () => actions.markSeen(list.selected(), false) }, t('markUnread')),
      h('button', { onclick: () => actions.flag(list.selected(), true) }, t('flag')),
      h('button', { onclick: () => actions.moveDialog(list.selected()) }, t('moveTo')),
      h('button', { onclick: () => actions.moveDialog(list.selected(), true) }, t('copyTo')),
      h('button.danger', { onclick: () => actions.remove(list.selected(), false) }, t('delete')))));
}

// --- layout -------------------------------------------------------------------------

const list = new MessageList(actions);
const reader = new Reader(actions);
const banner = h('div.banner', { hidden: true, role: 'status', id: 'offline-banner' });
const side = sidebar(actions);
const main = h('div.mail', null, side, list.el, reader.el);
let lastClick;

function showMain() {
  root.replaceChildren(banner, main);
  document.body.dataset.view = 'mail';
}

function showWelcome() {
  root.replaceChildren(welcome(() => addAccountDialog()));
  document.body.dataset.view = 'welcome';
}

app.on('accounts', () => (app.state.accounts.length ? showMain() : showWelcome()));
app.on('folder', (e) => {
  if (!app.account()) return;
  reader.showPlaceholder(t('selectMessage'));
  list.open(app.state.accountId, e.folder, e.clickTime);
});
app.on('sync-request', () => list.sync());
app.on('notice', (n) => toast(n.text, n.kind));
// The status line: the core's version and what is known of the server.
let version = null;
function renderStatus() {
  if (version === null) return;
  const s = app.state;
  let key = 'ready';
  let state = 'ok';
  if (s.accounts.length) {
    if (!s.online) [key, state] = ['statusOffline', 'offline'];
    else if (s.problem) [key, state] = ['statusAuth', 'auth'];
    else key = s.reached ? 'connected' : 'statusConnecting';
  }
  status.textContent = t(key, { version });
  status.dataset.state = state;
}
app.on('accounts', renderStatus);

app.on('online', (s) => {
  renderStatus();
  banner.hidden = s.online && !s.problem;
  banner.classList.toggle('auth', s.online && !!s.problem);
  banner.replaceChildren(icon('offline'),
    h('span', null, s.online ? t('authProblem', { error: s.problem }) : t('offline')),
    h('button', { id: 'reconnect', onclick: () => app.reconnect() }, t('retryNow')));
  document.body.dataset.online = String(s.online);
});

list.scroller.addEventListener('mousedown', (e) => { lastClick = e.timeStamp; });

// --- the core's events ----------------------------------------------------------------

core.listen('mail-new', (e) => {
  if (!e || e.accountId !== app.state.accountId) return;
  if (e.type === 'ready') {
    if (!app.state.online) app.reconnect();
    return;
  }
  if (e.type === 'error') {
    app.noteError(e.message || '');
    return;
  }
  if (e.folderId === app.state.folder) {
    const before = list.total;
    clearTimeout(syncTimer);
    syncTimer = setTimeout(async () => {
      await list.sync();
      if (e.type === 'exists' && list.total > before && list.rows.get(0)) app.notifyNewMail(list.rows.get(0));
    }, 300);
  } else if (e.type === 'exists') {
    app.notifyNewMail({ from: '', subject: mailCore.decodeMailboxName(e.folderId) });
  }
  app.refreshFolderStatus(e.folderId);
}).catch((e) => console.warn('mail-new', e));

core.listen('mail-outbox', (e) => {
  if (!e) return;
  app.setOutbox(e.accountId, { pending: e.pending, failed: e.failed });
  if (e.done && e.accountId === app.state.accountId) syncSoon(200);
}).catch((e) => console.warn('mail-outbox', e));

core.listen('oauth-callback', (link) => app.onOauthCallback(link)).catch((e) => console.warn('oauth-callback', e));

// --- keyboard ---------------------------------------------------------------------------

document.addEventListener('keydown', (e) => {
  if (document.querySelector('.backdrop') || document.body.dataset.view !== 'mail') return;
  const typing = /^(INPUT|TEXTAREA|SELECT)$/.test(e.target.tagName);
  const ctrl = e.ctrlKey || e.metaKey;
  const sel = () => list.selected();
  const one = () => (reader.current && reader.current.body ? reader.current : null);
  const key = e.key.toLowerCase();
  let handled = true;
  if (ctrl && key === 'n') actions.compose();
  else if (ctrl && key === 'f') list.searchInput.focus();
  else if (e.key === 'F5') list.sync();
  else if (typing) handled = false;
  else if (ctrl && e.shiftKey && key === 'r' && one()) actions.reply(one().ref, one().body, true);
  else if (ctrl && key === 'r' && one()) actions.reply(one().ref, one().body, false);
  else if (ctrl && key === 'l' && one()) actions.forward(one().ref, one().body);
  else if (ctrl && key === 'a') list.selectAll();
  else if (e.key === 'Delete') actions.remove(sel(), e.shiftKey);
  else if (e.key === 'ArrowDown' || key === 'j') list.move(1, e.shiftKey);
  else if (e.key === 'ArrowUp' || key === 'k') list.move(-1, e.shiftKey);
  else if (key === 'm' && !ctrl) {
    const s = sel();
    if (s.length) actions.markSeen(s, !(s[0].header && s[0].header.seen));
  } else if (key === 's' && !ctrl) {
    const s = sel();
    if (s.length) actions.flag(s, !(s[0].header && s[0].header.flagged));
  } else if (e.key === '?') actions.shortcuts();
  else if (e.key === 'Escape' && list.search) list.clearSearch();
  else handled = false;
  if (handled) e.preventDefault();
});

// --- start ------------------------------------------------------------------------------

core.systemInfo().then(
  (info) => {
    version = info && info.app_version ? info.app_version : '';
    renderStatus();
  },
  (error) => {
    status.textContent = t('coreError', { error });
    status.dataset.state = 'error';
  });

(async () => {
  const last = await app.readSettings();
  renderStatus();
  if (!app.state.accounts.length) {
    showWelcome();
    return;
  }
  showMain();
  const id = app.state.accounts.some((a) => a.id === last.accountId) ? last.accountId : app.state.accounts[0].id;
  await app.selectAccount(id, id === last.accountId && last.folder ? last.folder : 'INBOX');
  for (const acc of app.state.accounts) if (acc.id !== id) app.startWatch(acc);
})().catch((e) => {
  status.textContent = t('coreError', { error: String(e) });
  status.dataset.state = 'error';
});
