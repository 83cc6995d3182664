// The application's state (accounts, folders, the online state, the outbox
// counts) and the actions that change it. Views read the state and call the
// actions; the actions call the core through the bridge and tell the views
// what changed through `on(topic, fn)`.
//
// Changes to messages go to the server through their own commands while the
// server answers and nothing waits in the outbox; otherwise through
// mail_apply, which replays what waits first and queues the change when the
// server cannot be reached, so changes keep their order.
import * as core from './bridge.js';
import mailCore from '../../hub/mail-core.js';
import { lang, t } from './i18n.js';

const SETTINGS = 'mail.json';

export const state = {
  accounts: [],
  accountId: null,
  folders: {}, // account id -> Folder[]
  tree: {}, // account id -> tree roots
  aliases: {}, // account id -> string[]
  outbox: {}, // account id -> {pending, failed}
  folder: null, // listed name of the open folder
  online: true,
  reached: false, // whether the server has answered since the start
  problem: null, // the last connection or sign-in error text
  collapsed: {},
  ascending: false,
};

const listeners = {};
export function on(topic, fn) {
  (listeners[topic] = listeners[topic] || []).push(fn);
}
export function emit(topic, value) {
  for (const fn of listeners[topic] || []) {
    try {
      fn(value);
    } catch (e) {
      console.error(e);
    }
  }
}

export function account(id) {
  const want = id || state.accountId;
  return state.accounts.find((a) => a.id === want) || null;
}

export function folderNodes(id) {
  return mailCore.flattenTree(state.tree[id || state.accountId] || []);
}

export function folderByRole(role, fallback) {
  return mailCore.findFolder(state.folders[state.accountId] || [], role, fallback);
}

// --- quiet moments ----------------------------------------------------------------

// Work that can wait a little (keeping a message for reading offline) runs
// once the person has left the window alone for a moment, not while the
// list scrolls or keys are pressed; but not later than a few seconds.
let lastActivity = 0;
for (const type of ['scroll', 'wheel', 'pointerdown', 'keydown']) {
  document.addEventListener(type, () => {
    lastActivity = performance.now();
  }, { capture: true, passive: true });
}

/** Runs `fn` once nothing has happened for `quiet` ms, or after `latest` ms. */
export function whenQuiet(fn, quiet, latest) {
  const end = performance.now() + latest;
  const check = () => {
    const now = performance.now();
    const left = Math.min(lastActivity + quiet, end) - now;
    if (left > 0) setTimeout(check, left);
    else fn();
  };
  setTimeout(check, Math.min(quiet, latest));
}

// --- settings ------------------------------------------------------------------

let settingsLoaded = null;
function settings() {
  if (!settingsLoaded) settingsLoaded = core.storeLoad(SETTINGS).catch(() => null);
  return settingsLoaded;
}

export async function readSettings() {
  await settings();
  const [accounts, last, collapsed, ascending] = await Promise.all(
    ['accounts', 'last', 'collapsed', 'ascending'].map((k) => core.storeGet(SETTINGS, k).catch(() => null)));
  state.accounts = Array.isArray(accounts) ? accounts : [];
  state.collapsed = collapsed && typeof collapsed === 'object' ? collapsed : {};
  state.ascending = ascending === true;
  return last && typeof last === 'object' ? last : {};
}

export function saveSetting(key, value) {
  return settings().then(() => core.storeSet(SETTINGS, key, value)).catch((e) => console.warn('settings', e));
}

function rememberPlace() {
  saveSetting('last', { accountId: state.accountId, folder: state.folder });
}

// --- online and offline -------------------------------------------------------

let retryTimer = null;

// Looks at a command's error: a server out of reach makes the page
// offline; a sign-in problem is shown as it is. Returns the kind.
export function noteError(text) {
  const kind = mailCore.errorKind(text);
  if (kind === 'offline') setOnline(false, text);
  else if (kind === 'auth') {
    state.problem = String(text);
    emit('online', state);
  }
  return kind;
}

export function setOnline(online, problem) {
  const changed = state.online !== online;
  state.online = online;
  if (online) state.reached = true;
  state.problem = online ? null : problem || state.problem;
  if (!online && !retryTimer) retryTimer = setInterval(() => reconnect(), 30000);
  if (online && retryTimer) {
    clearInterval(retryTimer);
    retryTimer = null;
  }
  emit('online', state);
  // Back online: the new-mail watch starts again at once instead of
  // waiting out its reconnect delay.
  if (changed && online) {
    const acc = account();
    if (acc) startWatch(acc);
    emit('reconnected', state);
  }
}

// Tries the server again: the open folder's sync sends what waits first.
export async function reconnect() {
  const acc = account();
  if (!acc) return;
  try {
    await core.testConnection(acc);
    setOnline(true);
    await refreshOutbox(acc.id);
    emit('sync-request', { accountId: acc.id });
  } catch (e) {
    noteError(e);
  }
}

// --- accounts -------------------------------------------------------------------

export async function saveAccounts() {
  await saveSetting('accounts', state.accounts);
}

export async function addAccount(acc) {
  state.accounts = state.accounts.filter((a) => a.id !== acc.id).concat([acc]);
  await saveAccounts();
  emit('accounts', state);
  await selectAccount(acc.id);
}

export async function updateAccount(acc) {
  state.accounts = state.accounts.map((a) => (a.id === acc.id ? acc : a));
  await saveAccounts();
  emit('accounts', state);
  startWatch(acc);
}

export async function removeAccount(id) {
  await core.idleStop(id).catch(() => {});
  await core.logout(id).catch(() => {});
  await core.cacheClear(id).catch(() => {});
  state.accounts = state.accounts.filter((a) => a.id !== id);
  delete state.folders[id];
  delete state.tree[id];
  await saveAccounts();
  if (state.accountId === id) {
    state.accountId = null;
    state.folder = null;
  }
  emit('accounts', state);
  if (state.accounts.length) await selectAccount(state.accounts[0].id);
  else emit('folder', state);
}

export async function selectAccount(id, folder) {
  state.accountId = id;
  const acc = account(id);
  if (!acc) return;
  emit('account', state);
  openFolder(folder || 'INBOX');
  loadFolders(acc);
  refreshOutbox(id);
  core.aliases(acc).then((a) => {
    state.aliases[id] = a;
  }, () => {});
}

// --- folders --------------------------------------------------------------------

export async function loadFolders(acc) {
  try {
    const r = await core.listFoldersCached(acc);
    setFolders(acc.id, r.folders);
    if (r.fromCache) setOnline(false, state.problem);
    else {
      setOnline(true);
      startWatch(acc);
    }
  } catch (e) {
    noteError(e);
  }
}

function setFolders(id, folders) {
  state.folders[id] = folders;
  state.tree[id] = mailCore.folderTree(folders, lang);
  emit('folders', state);
}

// Counts of one folder after a change or new mail.
export async function refreshFolderStatus(folder) {
  const acc = account();
  if (!acc || !state.online) return;
  try {
    const s = await core.folderStatus(acc, folder);
    const list = state.folders[acc.id] || [];
    const f = list.find((x) => x.name === folder);
    if (f && (f.unseen !== s.unseen || f.total !== s.total)) {
      f.unseen = s.unseen;
      f.total = s.total;
      setFolders(acc.id, list);
    }
  } catch (e) {
    noteError(e);
  }
}

export function adjustUnseen(folder, delta) {
  const list = state.folders[state.accountId] || [];
  const f = list.find((x) => x.name === folder);
  if (!f) return;
  f.unseen = Math.max(0, (f.unseen || 0) + delta);
  setFolders(state.accountId, list);
}

export function openFolder(folder, clickTime) {
  state.folder = folder;
  emit('folder', { folder, clickTime });
  // Written once the folder is on screen: the store writes its file at once.
  clearTimeout(rememberTimer);
  rememberTimer = setTimeout(rememberPlace, 1000);
}
let rememberTimer = 0;

export async function createFolder(name) {
  const acc = account();
  await core.folderCreate(acc, name);
  await reloadFolders(acc);
}

export async function renameFolder(from, to) {
  const acc = account();
  await core.folderRename(acc, from, to);
  await reloadFolders(acc);
  if (state.folder === from) openFolder('INBOX');
}

export async function deleteFolder(name) {
  const acc = account();
  await core.folderDelete(acc, name);
  await reloadFolders(acc);
  if (state.folder === name) openFolder('INBOX');
}

async function reloadFolders(acc) {
  const r = await core.listFoldersCached(acc);
  setFolders(acc.id, r.folders);
}

export function toggleCollapsed(name) {
  state.collapsed[name] = !state.collapsed[name];
  saveSetting('collapsed', state.collapsed);
  emit('folders', state);
}

// --- the outbox ------------------------------------------------------------------

export async function refreshOutbox(id) {
  try {
    const s = await core.outboxStatus(id || state.accountId);
    setOutbox(id || state.accountId, { pending: s.pending, failed: s.failed });
    return s;
  } catch (e) {
    return null;
  }
}

export function setOutbox(id, counts) {
  state.outbox[id] = counts;
  emit('outbox', { accountId: id, counts });
}

function outboxWaits() {
  const c = state.outbox[state.accountId];
  return !!c && c.pending > 0;
}

// --- changes -------------------------------------------------------------------------

function direct(acc, op) {
  switch (op.kind) {
    case 'flags':
      return core.storeFlags(acc, op.folder, op.uids, op.flags, op.add).then(() => ({ queued: false }));
    case 'move':
      return core.moveMessages(acc, op.src, op.dst, op.uids).then((r) => ({ queued: false, ...r }));
    case 'copy':
      return core.copyMessages(acc, op.src, op.dst, op.uids).then((r) => ({ queued: false, ...r }));
    case 'delete':
      return core.deleteMessages(acc, op.folder, op.uids, op.permanent).then((r) => ({ queued: false, ...r }));
    case 'send':
      return core.sendMessage(acc, op.message, { replyToRef: op.replyToRef || null })
        .then((r) => ({ queued: false, ...r }));
    default:
      return Promise.reject('unknown change');
  }
}

// One change: {queued, …}. Rejects with the core's text when the server
// refused it (not when it could not be reached: then it is queued).
export async function change(op) {
  const acc = account();
  if (state.online && !outboxWaits()) {
    try {
      const r = await direct(acc, op);
      return r;
    } catch (e) {
      if (noteError(e) !== 'offline') throw e;
    }
  }
  const r = await core.apply(acc, op);
  setOutbox(acc.id, r.outbox);
  if (r.queued) setOnline(false, state.problem);
  else if (!state.online) setOnline(true);
  return r;
}

// --- new mail -------------------------------------------------------------------------

const watching = new Set();

export function startWatch(acc) {
  core.idleStart(acc, 'INBOX').then(() => watching.add(acc.id), () => {});
}

export async function notifyNewMail(header) {
  try {
    if (await core.windowFocused()) return;
    await core.notify(t('newMail'), t('newMailFrom', { from: mailCore.addressLabel(header.from || ''), subject: header.subject || t('noSubject') }));
  } catch (e) {
    console.warn('notification', e);
  }
}

export async function onOauthCallback(link) {
  try {
    await core.oauthComplete(String(link));
    emit('notice', { text: t('testOk') });
  } catch (e) {
    emit('notice', { text: String(e), kind: 'error' });
  }
}
