// Accounts: the welcome page, adding an account (OAuth sign-in or a client
// certificate from the portal), its settings, connection test, sender
// addresses and sign-out. The core's own texts are shown as they come.
import * as core from '../bridge.js';
import mailCore from '../../../hub/mail-core.js';
import { h, icon } from '../dom.js';
import { t } from '../i18n.js';
import * as app from '../app.js';
import { confirmDialog, modal, toast } from './dialogs.js';

export function welcome(onAdd) {
  return h('section.welcome', null,
    h('div.welcome-card', null,
      h('div.brand-mark', null, icon('mail')),
      h('h1', null, t('welcomeTitle')),
      h('p', null, t('welcomeText')),
      h('button.primary.big', { id: 'add-account', onclick: onAdd }, icon('plus'), t('addAccount')),
      h('p.fineprint', null, t('notBuilt'))));
}

function newId() {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return 'acc-' + Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

function field(label, input, hint) {
  return h('label.field', null, h('span', null, label), input, hint ? h('small', null, hint) : null);
}

function select(name, value, options) {
  return h('select', { name }, options.map(([v, text]) => h('option', { value: v, selected: v === value }, text)));
}

// The form's account record and its problems (texts for people).
function readForm(form, base) {
  const v = (n) => (form.elements[n] ? String(form.elements[n].value).trim() : '');
  const problems = [];
  const port = (n, label) => {
    const s = v(n);
    const p = Number(s);
    if (!/^\d+$/.test(s) || p < 1 || p > 65535) problems.push(t('badPort', { field: label }));
    return p;
  };
  const acc = {
    id: base ? base.id : newId(),
    email: v('email'),
    display_name: v('display_name') || null,
    imap_host: v('imap_host'),
    imap_port: port('imap_port', t('imapServer')),
    imap_security: v('imap_security') || 'tls',
    smtp_host: v('smtp_host'),
    smtp_port: port('smtp_port', t('smtpServer')),
    smtp_security: v('smtp_security') || 'starttls',
    auth_method: v('auth_method') || 'oauth2',
    oauth_issuer: v('oauth_issuer') || null,
    oauth_client_id: v('oauth_client_id') || null,
    server_ca_pem: v('server_ca_pem') || null,
    dav_base_url: base ? base.dav_base_url || null : null,
    directory_url: base ? base.directory_url || null : null,
  };
  if (!mailCore.isValidEmail(acc.email)) problems.unshift(t('badEmail'));
  if (!acc.imap_host) problems.push(t('required', { field: t('imapServer') }));
  if (!acc.smtp_host) problems.push(t('required', { field: t('smtpServer') }));
  const portal = v('portal_url');
  if (acc.auth_method === 'oauth2') {
    if (!/^https?:\/\//i.test(acc.oauth_issuer || '')) problems.push(t('badUrl', { field: t('issuer') }));
    if (!acc.oauth_client_id) problems.push(t('required', { field: t('clientId') }));
  } else if (!base && !/^https:\/\//i.test(portal)) {
    problems.push(t('badUrl', { field: t('portalUrl') }));
  }
  return { acc, problems, portal };
}

function accountFields(a, isNew) {
  const domain = a.email && a.email.includes('@') ? a.email.split('@')[1] : '';
  const auth = a.auth_method || 'oauth2';
  const authBox = h('div.auth-fields', null,
    h('div.oauth-only.grid2', null,
      field(t('issuer'), h('input', { name: 'oauth_issuer', value: a.oauth_issuer || '', placeholder: 'https://login.example.org/realms/…' })),
      field(t('clientId'), h('input', { name: 'oauth_client_id', value: a.oauth_client_id || 'halvrin' }))),
    isNew ? h('div.cert-only', null,
      field(t('portalUrl'), h('input', { name: 'portal_url', value: '', placeholder: 'https://portal.' + (domain || 'example.org') }))) : null);
  const authSelect = select('auth_method', auth, [['oauth2', t('authOauth')], ['client_cert', t('authCert')]]);
  const sync = () => authBox.dataset.auth = authSelect.value;
  authSelect.addEventListener('change', sync);
  authBox.dataset.auth = auth;
  return [
    h('div.grid2', null,
      field(t('email'), h('input', { name: 'email', type: 'email', value: a.email || '', autofocus: isNew, readOnly: !isNew, required: true })),
      field(t('displayName'), h('input', { name: 'display_name', value: a.display_name || '' }))),
    field(t('authMethod'), isNew ? authSelect : h('input', { value: auth === 'oauth2' ? t('authOauth') : t('authCert'), readOnly: true })),
    isNew ? authBox : h('input', { type: 'hidden', name: 'auth_method', value: auth }),
    h('fieldset', null, h('legend', null, t('imapServer')),
      h('div.grid3', null,
        field(t('host'), h('input', { name: 'imap_host', value: a.imap_host || (domain ? 'imap.' + domain : '') })),
        field(t('port'), h('input', { name: 'imap_port', value: String(a.imap_port || 993), inputMode: 'numeric' })),
        field(t('security'), select('imap_security', a.imap_security || 'tls', [['tls', t('secTls')], ['starttls', t('secStarttls')]])))),
    h('fieldset', null, h('legend', null, t('smtpServer')),
      h('div.grid3', null,
        field(t('host'), h('input', { name: 'smtp_host', value: a.smtp_host || (domain ? 'smtp.' + domain : '') })),
        field(t('port'), h('input', { name: 'smtp_port', value: String(a.smtp_port || 587), inputMode: 'numeric' })),
        field(t('security'), select('smtp_security', a.smtp_security || 'starttls', [['tls', t('secTls')], ['starttls', t('secStarttls')]])))),
    h('details.advanced', { open: !!a.server_ca_pem }, h('summary', null, t('serverCa')),
      h('textarea', { name: 'server_ca_pem', rows: 4, spellcheck: false, value: a.server_ca_pem || '' })),
  ];
}

// Adds an account: signs in, tests the connection, then keeps it.
export function addAccountDialog() {
  return modal(t('addAccount'), (close) => {
    const status = h('p.form-status', { role: 'status' });
    const problems = h('ul.form-problems', { role: 'alert' });
    const submit = h('button.primary', { type: 'submit' }, t('signIn'));
    const form = h('form.dialog-body.account-form', { novalidate: true }, accountFields({}, true),
      problems, status,
      h('div.dialog-actions', null, h('button', { type: 'button', onclick: () => close(undefined) }, t('cancel')), submit));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const { acc, problems: found, portal } = readForm(form, null);
      problems.replaceChildren(...found.map((p) => h('li', null, p)));
      if (found.length) return;
      submit.disabled = true;
      try {
        if (acc.auth_method === 'oauth2') {
          status.textContent = t('signingIn');
          await core.oauthStart(acc.id, acc.oauth_issuer, acc.oauth_client_id, acc.email);
        } else {
          await provisionCertificate(acc, portal, status);
        }
        status.textContent = t('checking');
        await core.testConnection(acc);
        close(acc);
        await app.addAccount(acc);
      } catch (err) {
        status.textContent = '';
        problems.replaceChildren(h('li', null, String(err)));
      } finally {
        submit.disabled = false;
      }
    });
    return form;
  }, { wide: true, sticky: true });
}

async function provisionCertificate(acc, portal, status) {
  const flow = await core.provisionCertStart(portal, acc.id, acc.email);
  status.textContent = t('certWaiting', { code: flow.device_code });
  const until = Date.now() + Math.max(60, Number(flow.expires_in) || 600) * 1000;
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, 3000));
    const p = await core.provisionCertPoll(portal, acc.id, flow.device_code);
    if (p.status === 'ready') return;
    if (p.error) throw p.error;
    status.textContent = t('certStatus', { status: p.status });
  }
  throw t('certStatus', { status: 'expired' });
}

export function accountSettingsDialog(acc) {
  return modal(t('accountSettings'), (close) => {
    const status = h('p.form-status', { role: 'status' });
    const problems = h('ul.form-problems', { role: 'alert' });
    const aliasList = h('ul.aliases', null, h('li.muted', null, '…'));
    core.aliases(acc).then(
      (list) => aliasList.replaceChildren(...(list.length ? list.map((a) => h('li', null, a)) : [h('li.muted', null, t('noAliases'))])),
      (e) => aliasList.replaceChildren(h('li.error', null, String(e))));
    const form = h('form.dialog-body.account-form', { novalidate: true }, accountFields(acc, false),
      h('div.aliases-box', null, h('h3', null, t('aliases')), aliasList),
      problems, status,
      h('div.dialog-actions', null,
        h('button.danger-link', { type: 'button', onclick: async () => {
          if (await confirmDialog(t('logoutConfirm', { email: acc.email }), t('logoutAccount'), true)) {
            close(undefined);
            await app.removeAccount(acc.id);
          }
        } }, t('logoutAccount')),
        h('span.spacer'),
        h('button', { type: 'button', onclick: async () => {
          const { acc: edited, problems: found } = readForm(form, acc);
          problems.replaceChildren(...found.map((p) => h('li', null, p)));
          if (found.length) return;
          status.textContent = t('checking');
          try {
            await core.testConnection(edited);
            status.textContent = t('testOk');
          } catch (err) {
            status.textContent = '';
            problems.replaceChildren(h('li', null, String(err)));
          }
        } }, t('testConnection')),
        h('button.primary', { type: 'submit' }, t('save'))));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const { acc: edited, problems: found } = readForm(form, acc);
      problems.replaceChildren(...found.map((p) => h('li', null, p)));
      if (found.length) return;
      await app.updateAccount(edited);
      toast(t('save') + ' ✓');
      close(edited);
    });
    return form;
  }, { wide: true });
}
