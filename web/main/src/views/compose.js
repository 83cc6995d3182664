// Writing a message: new, reply, reply all or forward. Addresses are checked
// before sending (mail-core.js); the message goes out at once when the
// server answers, or waits in the outbox when it does not.
import * as core from '../bridge.js';
import mailCore from '../../../hub/mail-core.js';
import { h, icon } from '../dom.js';
import { lang, t } from '../i18n.js';
import * as app from '../app.js';
import { confirmDialog, modal, toast } from './dialogs.js';

// `start`: {to, cc, subject, body, in_reply_to, references, replyToRef,
// attachments (received ones to fetch and send along)}.
export function composeDialog(start = {}, onSent) {
  const acc = app.account();
  if (!acc) return Promise.resolve();
  const own = [acc.email].concat(app.state.aliases[acc.id] || []);
  const title = start.replyToRef ? (start.replyToRef.mode === 'forward' ? t('forward') : t('reply')) : t('compose');
  return modal(title, (close) => {
    const list = (v) => (Array.isArray(v) ? v.join(', ') : v || '');
    const from = h('select', { name: 'from', 'aria-label': t('from') }, own.map((a) => h('option', { value: a }, a)));
    const to = h('input', { name: 'to', value: list(start.to), autofocus: !start.to || !start.to.length, 'aria-label': t('to'), autocomplete: 'off' });
    const cc = h('input', { name: 'cc', value: list(start.cc), 'aria-label': t('cc') });
    const bcc = h('input', { name: 'bcc', value: '', 'aria-label': t('bcc') });
    const subject = h('input', { name: 'subject', value: start.subject || '', 'aria-label': t('subject') });
    // A reply or a forward starts with the caret above the quote.
    const body = h('textarea.compose-body', { name: 'body', value: start.body || '', spellcheck: true, 'aria-label': 'Text',
      autofocus: !!(start.to && start.to.length) });
    requestAnimationFrame(() => {
      if (document.activeElement === body) body.setSelectionRange(0, 0);
    });
    const files = h('input', { type: 'file', multiple: true, hidden: true, id: 'attach-files' });
    const chips = h('ul.chips');
    const problems = h('ul.form-problems', { role: 'alert' });
    const sendButton = h('button.primary', { type: 'submit', id: 'send' }, icon('sent'), t('send'));
    const ccRow = h('div.compose-row', { hidden: !(start.cc && start.cc.length) }, h('label', null, t('cc')), cc);
    const bccRow = h('div.compose-row', { hidden: true }, h('label', null, t('bcc')), bcc);
    const attachments = []; // {filename, mimeType, size, contentBase64 | fetch()}

    const addChip = (a) => {
      const chip = h('li.chip', null, icon('clip'), h('span', null, a.filename), h('small', null, mailCore.formatSize(a.size, lang)),
        h('button.icon-button.small', { type: 'button', 'aria-label': t('discard') + ' ' + a.filename, onclick: () => {
          attachments.splice(attachments.indexOf(a), 1);
          chip.remove();
        } }, icon('close')));
      chips.append(chip);
    };
    const addFiles = async (fileList) => {
      for (const f of Array.from(fileList)) {
        const a = { filename: f.name, mimeType: f.type || 'application/octet-stream', size: f.size, read: () => fileBase64(f) };
        attachments.push(a);
        addChip(a);
      }
    };
    for (const a of start.attachments || []) {
      const ref = start.replyToRef;
      const item = { filename: a.filename, mimeType: a.mime_type, size: a.size,
        read: () => core.fetchAttachment(acc, ref.folder, ref.uid, { partId: a.part_id }) };
      attachments.push(item);
      addChip(item);
    }
    files.addEventListener('change', () => {
      addFiles(files.files);
      files.value = '';
    });

    const form = h('form.compose', { novalidate: true },
      h('div.compose-row', null, h('label', null, t('from')), from),
      h('div.compose-row', null, h('label', null, t('to')), to,
        h('button.link-button', { type: 'button', onclick: () => { ccRow.hidden = false; bccRow.hidden = false; cc.focus(); } }, t('showCcBcc'))),
      ccRow, bccRow,
      h('div.compose-row', null, h('label', null, t('subject')), subject),
      body,
      chips,
      problems,
      h('div.dialog-actions', null,
        h('button', { type: 'button', onclick: () => files.click(), id: 'attach' }, icon('clip'), t('attach')), files,
        h('span.spacer'),
        h('button', { type: 'button', onclick: async () => {
          if (!body.value.trim() && !to.value.trim() || (await confirmDialog(t('discardConfirm'), t('discard'), true))) close(undefined);
        } }, t('discard')),
        sendButton));
    form.addEventListener('dragover', (e) => {
      if (e.dataTransfer.types.includes('Files')) e.preventDefault();
    });
    form.addEventListener('drop', (e) => {
      if (!e.dataTransfer.files.length) return;
      e.preventDefault();
      addFiles(e.dataTransfer.files);
    });
    form.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        form.requestSubmit();
      }
    });

    let warned = false;
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const check = mailCore.checkOutgoing({ to: to.value, cc: cc.value, bcc: bcc.value, subject: subject.value,
        body: body.value, attachments });
      const texts = check.errors.map((p) => t('err_' + p.key, { field: t(p.field || 'to'), value: p.value, size: mailCore.formatSize(p.size || 0, lang) }));
      const warnings = check.warnings.map((p) => t('warn_' + p.key));
      problems.replaceChildren(...texts.map((x) => h('li', null, x)), ...(check.ok && !warned ? warnings.map((x) => h('li.warning', null, x)) : []));
      if (!check.ok) return;
      if (warnings.length && !warned) {
        warned = true;
        sendButton.lastChild.textContent = t('sendAnyway');
        return;
      }
      sendButton.disabled = true;
      const sending = toast(t('sending'));
      try {
        const parts = [];
        for (const a of attachments) parts.push({ filename: a.filename, mimeType: a.mimeType, contentBase64: await a.read() });
        const message = {
          from: from.value !== acc.email ? from.value : null,
          to: check.to,
          cc: check.cc,
          bcc: check.bcc,
          subject: subject.value,
          body_text: body.value,
          attachments: parts,
          in_reply_to: start.in_reply_to || null,
          references: start.references || [],
        };
        const op = { kind: 'send', message, replyToRef: start.replyToRef || null };
        const r = await app.change(op);
        sending.remove();
        toast(r.queued ? t('queued') : t('sent'));
        close(r);
        if (onSent) onSent(r, start.replyToRef || null);
      } catch (err) {
        sending.remove();
        problems.replaceChildren(h('li', null, String(err)));
        sendButton.disabled = false;
      }
    });
    return form;
  }, { wide: true, sticky: true });
}

function fileBase64(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
    r.onerror = () => reject(String(r.error));
    r.readAsDataURL(file);
  });
}

export function replyStart(ref, body, all) {
  const acc = app.account();
  return mailCore.buildReply(body, ref.folder, { all, email: acc.email, aliases: app.state.aliases[acc.id] || [], lang });
}

export function forwardStart(ref, body) {
  return mailCore.buildForward(body, ref.folder, { lang });
}
