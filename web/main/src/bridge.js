// The main application's way to the native core: one function per command,
// its arguments as the core names them, its answer as the core gives it.
// A refusal rejects with the core's error text (a string), unchanged.
//
// The page never holds an account's secrets: every account command goes
// without `secrets`, and the core takes the tokens, certificates and cache
// key from the desktop's credential store.

/**
 * @typedef {{id: string, email: string, display_name?: string|null, imap_host: string, imap_port?: number,
 *   imap_security?: 'tls'|'starttls', smtp_host: string, smtp_port?: number, smtp_security?: 'tls'|'starttls',
 *   auth_method: 'oauth2'|'client_cert', oauth_issuer?: string|null, oauth_client_id?: string|null,
 *   server_ca_pem?: string|null, dav_base_url?: string|null, directory_url?: string|null}} AccountConfig
 * @typedef {{name: string, delimiter: string|null, attributes: string[], unseen: number, total: number,
 *   special_use: string|null}} Folder
 * @typedef {{uid: number, subject: string, from: string, date: string|null, seen: boolean, flagged: boolean,
 *   has_attachments: boolean, size: number|null, message_id?: string|null, in_reply_to?: string|null,
 *   references?: string[], to?: string[], cc?: string[], answered?: boolean, forwarded?: boolean,
 *   draft?: boolean, keywords?: string[], snippet?: string|null}} MessageHeader
 * @typedef {{part_id: string, filename: string, mime_type: string, size: number, content_id?: string|null,
 *   inline?: boolean}} Attachment
 * @typedef {{uid: number, subject: string, from: string, to: string[], cc: string[], date: string|null,
 *   text: string, html: string|null, attachments: Attachment[], message_id?: string|null,
 *   in_reply_to?: string|null, references?: string[], bcc?: string[], reply_to?: string[],
 *   flags?: {seen: boolean, flagged: boolean, answered: boolean, forwarded: boolean, draft: boolean,
 *   deleted: boolean}, calendar_parts?: {partId: string, method: string, ics: string}[],
 *   list_unsubscribe?: string|null, size?: number|null}} MessageBody
 * @typedef {{filename: string, mimeType?: string, contentBase64: string, contentId?: string|null}} OutgoingAttachment
 * @typedef {{from?: string|null, to: string[], cc?: string[], bcc?: string[], subject: string, body_text?: string,
 *   body_html?: string|null, html?: string|null, attachments?: OutgoingAttachment[], in_reply_to?: string|null,
 *   references?: string[], reply_to?: string[], calendar?: {method: string, ics: string}|null,
 *   priority?: string|null, message_id?: string|null}} OutgoingMessage
 * @typedef {{folder: string, uid: number, mode?: string|null}} ReplyRef
 * @typedef {{folder?: string|null, text?: string|null, from?: string|null, to?: string|null,
 *   subject?: string|null, since?: string|null, before?: string|null, unseen?: boolean|null,
 *   flagged?: boolean|null, hasAttachment?: boolean|null, messageIds?: string[]}} SearchQuery
 * @typedef {{uidvalidity: number, uidnext: number, highestmodseq: number|null, lowerUid: number,
 *   complete: boolean, serverTotal: number, unseen: number, syncedAt: number}} FolderState
 * @typedef {{folder: string, added: number, updated: number, removed: number, full: boolean, mode: string,
 *   cached: number, state: FolderState}} SyncResult
 * @typedef {{items: MessageHeader[], cached: number, state: FolderState|null}} CachePage
 * @typedef {{kind: 'flags', folder: string, uids: number[], flags: string[], add: boolean}
 *   | {kind: 'move'|'copy', src: string, dst: string, uids: number[]}
 *   | {kind: 'delete', folder: string, uids: number[], permanent?: boolean}
 *   | {kind: 'send', message: OutgoingMessage, replyToRef?: ReplyRef|null, draftUid?: number|null,
 *      draftFolder?: string|null, skipSent?: boolean}} OutboxOp
 * @typedef {{pending: number, failed: number}} OutboxCounts
 * @typedef {{queued: boolean, affected: number, newUids: number[], messageId: string|null,
 *   sentUid: number|null, sentFolder: string|null, outbox: OutboxCounts}} ApplyResult
 * @typedef {{id: number, kind: string, state: string, createdAt: number, attempts: number, error: string|null,
 *   folder: string|null, target: string|null, count: number, subject: string|null, to: string[]}} OutboxItem
 */

function api() {
  const a = window.__HALVRIN__;
  if (!a || !a.core) throw 'native bridge unavailable';
  return a;
}

/** The command `name` with `args`; rejects with the core's error text. */
export function invoke(name, args) {
  let a;
  try {
    a = api();
  } catch (e) {
    return Promise.reject(String(e));
  }
  return a.core.invoke(name, args).catch((e) => {
    throw typeof e === 'string' ? e : String(e && e.message ? e.message : e);
  });
}

/** Calls `handler(payload)` for every event `name`; resolves to the function that stops it. */
export async function listen(name, handler) {
  return api().event.listen(name, (e) => handler(e && e.payload !== undefined ? e.payload : e));
}

const plugin = (name, command, args) => invoke(`plugin:${name}|${command}`, args || {});

// --- sign-in and certificates --------------------------------------------------

/** @returns {Promise<{status: string, email: string|null, auth_url: string|null}>} */
export const oauthStart = (accountId, issuer, clientId, loginHint) =>
  invoke('mail_oauth_start', { accountId, issuer, clientId, loginHint: loginHint || null });
export const oauthComplete = (callbackUrl) => invoke('mail_oauth_complete', { callbackUrl });
/** @returns {Promise<{device_code: string, portal_url: string, expires_in: number}>} */
export const provisionCertStart = (portalUrl, accountId, email) =>
  invoke('mail_provision_cert_start', { portalUrl, accountId, email });
/** @returns {Promise<{status: string, email: string|null, error: string|null}>} */
export const provisionCertPoll = (portalUrl, accountId, deviceCode) =>
  invoke('mail_provision_cert_poll', { portalUrl, accountId, deviceCode });

// --- the mailbox --------------------------------------------------------------

/** @param {AccountConfig} account @returns {Promise<true>} */
export const testConnection = (account) => invoke('mail_test_connection', { account });
/** @returns {Promise<Folder[]>} */
export const listFolders = (account) => invoke('mail_list_folders', { account });
/** @returns {Promise<MessageHeader[]>} */
export const listMessages = (account, folder, page, pageSize) =>
  invoke('mail_list_messages', { account, folder, page, pageSize });
/** @returns {Promise<MessageBody>} */
export const fetchMessage = (account, folder, uid) => invoke('mail_fetch_message', { account, folder, uid });
/** One part as Base64: `which` is {contentId}, {partId} or {index}. @returns {Promise<string>} */
export const fetchAttachment = (account, folder, uid, which) =>
  invoke('mail_fetch_attachment', { account, folder, uid, ...which });
/** @returns {Promise<string>} the message source in Base64 */
export const fetchRaw = (account, folder, uid) => invoke('mail_fetch_raw', { account, folder, uid });
/** @param {SearchQuery} query @returns {Promise<(MessageHeader & {folder: string})[]>} */
export const search = (account, query, limit) => invoke('mail_search', { account, query, limit });
export const setFlag = (account, folder, uid, flag, add) => invoke('mail_set_flag', { account, folder, uid, flag, add });
/** @returns {Promise<number>} */
export const storeFlags = (account, folder, uids, flags, add) =>
  invoke('mail_store_flags', { account, folder, uids, flags, add });
export const moveMessage = (account, src, dst, uid) => invoke('mail_move_message', { account, src, dst, uid });
/** @returns {Promise<{affected: number, newUids: number[]}>} */
export const moveMessages = (account, src, dst, uids) => invoke('mail_move_messages', { account, src, dst, uids });
export const copyMessages = (account, src, dst, uids) => invoke('mail_copy_messages', { account, src, dst, uids });
export const deleteMessages = (account, folder, uids, permanent) =>
  invoke('mail_delete_messages', { account, folder, uids, permanent: !!permanent });
export const expunge = (account, folder) => invoke('mail_expunge', { account, folder });
/** @returns {Promise<number|null>} */
export const append = (account, folder, rawBase64, flags) => invoke('mail_append', { account, folder, rawBase64, flags });
export const folderCreate = (account, name) => invoke('mail_folder_create', { account, name });
export const folderRename = (account, from, to) => invoke('mail_folder_rename', { account, from, to });
export const folderDelete = (account, name) => invoke('mail_folder_delete', { account, name });
/** @returns {Promise<{total: number, unseen: number}>} */
export const folderStatus = (account, folder) => invoke('mail_folder_status', { account, folder });
/**
 * @param {OutgoingMessage} message
 * @param {{replyToRef?: ReplyRef|null, draftUid?: number, draftFolder?: string, skipSent?: boolean}} [extra]
 * @returns {Promise<{messageId: string, sentUid: number|null, sentFolder: string|null}>}
 */
export const sendMessage = (account, message, extra) => invoke('mail_send_message', { account, message, ...(extra || {}) });
/** @returns {Promise<string[]>} */
export const aliases = (account) => invoke('mail_aliases', { account });
export const logout = (accountId) => invoke('mail_logout', { accountId });
export const idleStart = (account, folder) => invoke('mail_idle_start', { account, folder });
export const idleStop = (accountId) => invoke('mail_idle_stop', { accountId });

// --- the offline store ------------------------------------------------------------

/** @returns {Promise<{folders: Folder[], fromCache: boolean}>} */
export const listFoldersCached = (account) => invoke('mail_list_folders_cached', { account });
/** @returns {Promise<{body: MessageBody, fromCache: boolean}>} */
export const fetchMessageCached = (account, folder, uid) => invoke('mail_fetch_message_cached', { account, folder, uid });
/** @returns {Promise<SyncResult>} */
export const syncFolder = (account, folder, limit) => invoke('mail_sync_folder', { account, folder, limit });
/** @returns {Promise<SyncResult>} */
export const syncOlder = (account, folder, limit) => invoke('mail_sync_older', { account, folder, limit });
/** @param {OutboxOp} op @returns {Promise<ApplyResult>} */
export const apply = (account, op) => invoke('mail_apply', { account, op });
/** @returns {Promise<{done: number, failed: number, pending: number, failedTotal: number, stopped: string|null}>} */
export const outboxFlush = (account) => invoke('mail_outbox_flush', { account });
/** @returns {Promise<{pending: number, failed: number, items: OutboxItem[]}>} */
export const outboxStatus = (accountId) => invoke('mail_outbox_status', { accountId });
/** @returns {Promise<OutboxCounts>} */
export const outboxRetry = (accountId, id) => invoke('mail_outbox_retry', { accountId, id: id == null ? null : id });
/** @returns {Promise<OutboxCounts>} */
export const outboxDiscard = (accountId, id) => invoke('mail_outbox_discard', { accountId, id: id == null ? null : id });
/** @returns {Promise<CachePage>} */
export const cachePage = (accountId, folder, page, pageSize) => invoke('mail_cache_page', { accountId, folder, page, pageSize });
export const cacheClear = (accountId) => invoke('mail_cache_clear', { accountId });

// --- the shell and the plug-ins ------------------------------------------------------

/** @returns {Promise<{platform: string, arch: string, app_version: string, is_mobile: boolean}>} */
export const systemInfo = () => invoke('get_system_info', {});
export const storeLoad = (path) => plugin('store', 'load', { path });
export const storeGet = (path, key) => plugin('store', 'get', { path, key });
export const storeSet = (path, key, value) => plugin('store', 'set', { path, key, value });
export const notify = (title, body) => plugin('notification', 'notify', { title, body });
/** Opens an http, https or mailto link with the desktop's default handler. */
export const openExternal = (url) => plugin('shell', 'open', { path: url });
/** @returns {Promise<boolean>} */
export const windowFocused = () => plugin('window', 'is_focused', {});
