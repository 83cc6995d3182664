// The outbox: changes and messages waiting for the server, and those that
// failed with the server's reason; retry, discard and send now. Kept
// current by the core's mail-outbox events.
import * as core from '../bridge.js';
import mailCore from '../../../hub/mail-core.js';
import { clear, h, icon } from '../dom.js';
import { lang, t } from '../i18n.js';
import * as app from '../app.js';
import { modal, toast } from './dialogs.js';

export function outboxDialog() {
  const acc = app.account();
  if (!acc) return Promise.resolve();
  let refresh = () => {};
  const stop = () => { refresh = () => {}; };
  app.on('outbox', (e) => {
    if (e.accountId === acc.id) refresh();
  });
  return modal(t('outbox'), () => {
    const listEl = h('ul.outbox-list', { id: 'outbox-list' });
    const summary = h('p.outbox-summary');
    const flush = h('button.primary', { id: 'outbox-flush', onclick: async () => {
      flush.disabled = true;
      try {
        const r = await core.outboxFlush(acc);
        app.setOutbox(acc.id, { pending: r.pending, failed: r.failedTotal });
        if (r.stopped) app.noteError(r.stopped === 'offline' ? 'tcp connect: offline' : 'auth');
        else app.setOnline(true);
      } catch (e) {
        app.noteError(e);
        toast(String(e), 'error');
      } finally {
        flush.disabled = false;
        refresh();
      }
    } }, icon('sent'), t('outboxFlush'));
    const body = h('div.dialog-body.outbox', null, summary, listEl,
      h('div.dialog-actions', null,
        h('button', { onclick: () => act(core.outboxRetry(acc.id, null)) }, t('outboxRetry')),
        h('button', { onclick: () => act(core.outboxDiscard(acc.id, null)) }, t('outboxDiscard')),
        h('span.spacer'), flush));

    const act = async (p) => {
      try {
        const counts = await p;
        app.setOutbox(acc.id, counts);
      } catch (e) {
        toast(String(e), 'error');
      }
      refresh();
    };

    refresh = async () => {
      let s;
      try {
        s = await core.outboxStatus(acc.id);
      } catch (e) {
        summary.textContent = String(e);
        return;
      }
      if (!body.isConnected) return stop();
      summary.textContent = s.items.length ? `${s.pending} ${t('outboxPending')}, ${s.failed} ${t('outboxFailed')}` : t('outboxEmpty');
      clear(listEl);
      for (const item of s.items) listEl.append(itemRow(item, acc, act));
    };
    refresh();
    return body;
  }, { wide: true }).finally(stop);
}

function itemRow(item, acc, act) {
  const folder = item.folder ? mailCore.decodeMailboxName(item.folder) : '';
  const what = item.kind === 'send'
    ? [h('strong', null, item.subject || t('noSubject')), h('span.muted', null, ' → ' + item.to.join(', '))]
    : item.target
      ? t('outboxMoveTo', { n: item.count, folder, target: mailCore.decodeMailboxName(item.target) })
      : t('outboxMessages', { n: item.count, folder });
  const stateText = { pending: t('outboxPending'), sending: t('outboxSending'), failed: t('outboxFailed') }[item.state] || item.state;
  return h(`li.outbox-item.${item.state}`, { dataset: { id: String(item.id), state: item.state, kind: item.kind } },
    icon(item.kind === 'send' ? 'sent' : item.kind === 'delete' ? 'trash' : item.kind === 'flags' ? 'star' : 'move'),
    h('div.outbox-text', null,
      h('div', null, h('span.kind', null, t('outboxKind_' + item.kind)), ' ', what),
      h('div.muted', null, new Date(item.createdAt * 1000).toLocaleString(lang === 'en' ? 'en-GB' : 'de-DE'), ' · ', h('span.state', null, stateText),
        item.attempts ? ' · ' + t('outboxAttempts', { n: item.attempts }) : ''),
      item.error ? h('div.outbox-error', null, item.error) : null),
    item.state === 'failed' ? h('div.outbox-buttons', null,
      h('button', { onclick: () => act(core.outboxRetry(acc.id, item.id)) }, t('outboxRetry')),
      h('button', { onclick: () => act(core.outboxDiscard(acc.id, item.id)) }, t('outboxDiscard'))) : null);
}
