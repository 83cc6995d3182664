// The shared mail logic as the pages use it, loaded exactly as the hub
// serves it (a plain script with an export guard).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const path = new URL('../../../web/hub/mail-core.js', import.meta.url);
const core = require(path.pathname);

test('the file keeps CR LF line ends, as the hub serves its scripts', () => {
  const text = readFileSync(path, 'latin1');
  assert.ok(text.includes('\r\n'));
  assert.equal(text.replace(/\r\n/g, '').includes('\n'), false, 'a bare LF');
});

test('mailbox names decode from modified UTF-7; what is not well-formed stays as listed', () => {
  const cases = [
    ['INBOX', 'INBOX'],
    ['Pr&APw-fung', 'Prüfung'],
    ['&AMQ-nderung', 'Änderung'],
    ['~peter/mail/&U,BTFw-/&ZeVnLIqe-', '~peter/mail/台北/日本語'],
    ['Tom &- Jerry', 'Tom & Jerry'],
    ['&2D3eAA-', '😀'],
    // Not modified UTF-7: shown as the server sent it.
    ['Ordner & mehr', 'Ordner & mehr'],
    ['&AMQ', '&AMQ'],
    ['Prüfung', 'Prüfung'],
    ['&AGE-', '&AGE-'], // printable ASCII inside a run
    ['&2D0-', '&2D0-'], // a lone high surrogate
    ['&AMQx-', '&AMQx-'], // leftover bits that are not zero
  ];
  for (const [listed, shown] of cases) assert.equal(core.decodeMailboxName(listed), shown, listed);
  for (const [listed, shown] of cases.slice(0, 6)) {
    assert.equal(core.encodeMailboxName(shown), listed, shown);
    assert.equal(core.decodeMailboxName(core.encodeMailboxName(shown)), shown);
  }
});

test('the folder tree: special folders first in their order, children under parents, listed names kept', () => {
  const f = (name, special_use = null, extra = {}) => ({ name, delimiter: '/', attributes: [], unseen: 0, total: 0, special_use, ...extra });
  const tree = core.folderTree([
    f('Zeta'),
    f('&AMQ-rger'),
    f('Trash', 'trash'),
    f('Projekte/Pr&APw-fung', null, { unseen: 3 }),
    f('INBOX', 'inbox', { unseen: 2 }),
    f('Sent', 'sent'),
    f('Archiv/2024/Q1'),
    f('Drafts', 'drafts'),
    f('Junk', 'junk'),
    f('Archive', 'archive'),
    f('Alt', null, { attributes: ['\\NoSelect'] }),
  ]);
  assert.deepEqual(tree.map((n) => n.label),
    ['Posteingang', 'Gesendet', 'Entwürfe', 'Archiv', 'Spam', 'Papierkorb', 'Alt', 'Archiv', 'Ärger', 'Projekte', 'Zeta']);
  const flat = core.flattenTree(tree);
  const by = Object.fromEntries(flat.map((n) => [n.name, n]));
  assert.equal(by['Projekte/Pr&APw-fung'].label, 'Prüfung');
  assert.equal(by['Projekte/Pr&APw-fung'].depth, 1);
  assert.equal(by['Projekte/Pr&APw-fung'].unseen, 3);
  // Parents the server did not list are made up and cannot be opened.
  assert.equal(by['Projekte'].selectable, false);
  assert.equal(by['Archiv/2024'].selectable, false);
  assert.equal(by['Archiv/2024/Q1'].depth, 2);
  assert.equal(by['Alt'].selectable, false);
  assert.equal(by['INBOX'].selectable, true);
  // Collapsing hides the children only.
  const shown = core.flattenTree(tree, { Archiv: true }).map((n) => n.name);
  assert.ok(shown.includes('Archiv') && !shown.includes('Archiv/2024'));
  // English labels for the special folders.
  assert.equal(core.folderTree([f('INBOX', 'inbox')], 'en')[0].label, 'Inbox');
});

test('new and renamed folder names go to the core readable, the parent decoded', () => {
  const cases = [
    [core.newFolderName('', '/', ' Prüfung '), 'Prüfung'],
    [core.newFolderName('Projekte/&AMQ-rger', '/', 'Neu'), 'Projekte/Ärger/Neu'],
    [core.newFolderName('INBOX', '.', 'Belege'), 'INBOX.Belege'],
    [core.renamedFolderName('Projekte/Pr&APw-fung', '/', 'Änderung'), 'Projekte/Änderung'],
    [core.renamedFolderName('Pr&APw-fung', '/', 'Änderung'), 'Änderung'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  const problems = [
    ['', '/', 'empty'], ['   ', '/', 'empty'], ['a/b', '/', 'delimiter'], ['a\r\nb', '/', 'control'],
    ['x'.repeat(201), '/', 'long'], ['Prüfung', '/', null], ['a.b', '/', null],
  ];
  for (const [name, delim, want] of problems) assert.equal(core.folderNameProblem(name, delim), want, name);
});

test('addresses: lists split where people split them, each entry checked', () => {
  assert.deepEqual(core.splitAddressList('a@b.de, "Doe, Jane" <jane@x.org>; c@d.com\n'),
    ['a@b.de', '"Doe, Jane" <jane@x.org>', 'c@d.com']);
  assert.deepEqual(core.parseAddress('"Doe, Jane" <jane@x.org>'), { name: 'Doe, Jane', email: 'jane@x.org' });
  assert.deepEqual(core.parseAddress('Anna Beta <anna@beta.de>'), { name: 'Anna Beta', email: 'anna@beta.de' });
  assert.equal(core.addressLabel('Anna Beta <anna@beta.de>'), 'Anna Beta');
  assert.equal(core.addressLabel('anna@beta.de'), 'anna@beta.de');
  const valid = ['a@b.de', 'first.last+tag@sub.example.org', 'x@xn--mnchen-3ya.de', 'ü@müller.de'];
  const invalid = ['', 'a', 'a@b', '@b.de', 'a@.de', 'a@b..de', 'a b@c.de', 'a@b.de\r\nBcc: x@y.z', 'a,b@c.de',
    '.a@b.de', 'a..b@c.de', 'a@-b.de', '<a@b.de>', 'a@b@c.de'];
  for (const a of valid) assert.equal(core.isValidEmail(a), true, a);
  for (const a of invalid) assert.equal(core.isValidEmail(a), false, JSON.stringify(a));
});

test('a message is checked before it is sent', () => {
  const cases = [
    [{ to: 'a@b.de', subject: 'Hallo', body: 'x' }, [], []],
    [{ to: '', cc: '', bcc: '', subject: 'x' }, ['noRecipients'], []],
    [{ to: '', bcc: 'hidden@b.de', subject: 'x' }, [], []],
    [{ to: 'a@b.de, kaputt', subject: 'x' }, ['invalidAddress'], []],
    [{ to: 'a@b.de', subject: '  ' }, [], ['emptySubject']],
    [{ to: 'a@b.de', subject: 's', body: 'Im Anhang die Datei' }, [], ['attachmentMentioned']],
    [{ to: 'a@b.de', subject: 's', attachments: [{ size: 30 * 1024 * 1024 }] }, ['attachmentsTooLarge'], []],
  ];
  for (const [draft, errors, warnings] of cases) {
    const r = core.checkOutgoing(draft);
    assert.deepEqual(r.errors.map((e) => e.key), errors, JSON.stringify(draft));
    assert.deepEqual(r.warnings.map((e) => e.key), warnings, JSON.stringify(draft));
    assert.equal(r.ok, errors.length === 0);
  }
  const r = core.checkOutgoing({ to: 'Anna <anna@b.de>; bob@c.org', cc: 'c@d.de', subject: 'x' });
  assert.deepEqual(r.to, ['anna@b.de', 'bob@c.org']);
  assert.deepEqual(r.cc, ['c@d.de']);
  assert.equal(core.checkOutgoing({ to: 'a@b.de, kaputt', subject: 'x' }).errors[0].value, 'kaputt');
});

test('paging: the rows on screen, the cache pages that hold them, the order they are read in', () => {
  const ranges = [
    [[0, 600, 30, 100000, 0], { first: 0, last: 19 }],
    [[0, 600, 30, 100000, 5], { first: 0, last: 24 }],
    [[30 * 99990, 600, 30, 100000, 5], { first: 99985, last: 99999 }],
    [[45, 600, 30, 100000, 0], { first: 1, last: 21 }],
    [[0, 600, 30, 3, 5], { first: 0, last: 2 }],
    [[0, 600, 30, 0, 5], { first: 0, last: -1 }],
    [[-50, 600, 30, 10, 0], { first: 0, last: 9 }],
  ];
  for (const [args, want] of ranges) assert.deepEqual(core.visibleRange(...args), want, JSON.stringify(args));
  assert.deepEqual(core.pagesForRows(0, 49, 250), [0]);
  assert.deepEqual(core.pagesForRows(240, 510, 250), [0, 1, 2]);
  assert.deepEqual(core.pagesForRows(5, 4, 250), []);
  assert.equal(core.cacheIndexForRow(0, 100, false), 0);
  assert.equal(core.cacheIndexForRow(0, 100, true), 99);
  assert.equal(core.cacheIndexForRow(99, 100, true), 0);
  assert.equal(core.needsOlder(499, 500, { complete: false }, 20), true);
  assert.equal(core.needsOlder(400, 500, { complete: false }, 20), false);
  assert.equal(core.needsOlder(499, 500, { complete: true }, 20), false);
  assert.equal(core.needsOlder(499, 500, null, 20), false);
});

const original = {
  uid: 42,
  subject: 'AW: Re: Termin',
  from: 'Anna Beta <anna@beta.de>',
  to: ['me@example.org', 'Carl <carl@example.org>'],
  cc: ['dora@example.org', 'Me Too <ME@example.org>'],
  reply_to: [],
  date: '2024-03-05T09:07:00+01:00',
  text: 'Hallo,\n> alt\nbis dann\n',
  message_id: '<m42@beta.de>',
  references: ['<m1@beta.de>'],
  attachments: [{ part_id: '0', filename: 'a.pdf', mime_type: 'application/pdf', size: 5, inline: false },
    { part_id: '1', filename: 'logo.png', mime_type: 'image/png', size: 5, inline: true, content_id: 'logo' }],
};

test('replies: who gets them, the subject, the quote and the reference', () => {
  const cases = [
    [{ email: 'me@example.org' }, ['Anna Beta <anna@beta.de>'], []],
    [{ email: 'me@example.org', all: true }, ['Anna Beta <anna@beta.de>'], ['Carl <carl@example.org>', 'dora@example.org']],
    [{ email: 'other@example.org', aliases: ['me@example.org'], all: true }, ['Anna Beta <anna@beta.de>'],
      ['Carl <carl@example.org>', 'dora@example.org']],
  ];
  for (const [options, to, cc] of cases) {
    const r = core.buildReply(original, 'INBOX', options);
    assert.deepEqual(r.to, to);
    assert.deepEqual(r.cc, cc);
  }
  const r = core.buildReply({ ...original, reply_to: ['list@beta.de'] }, 'Projekte/Pr&APw-fung', { email: 'me@example.org' });
  assert.deepEqual(r.to, ['list@beta.de']);
  assert.equal(r.subject, 'AW: Termin');
  assert.equal(r.in_reply_to, '<m42@beta.de>');
  assert.deepEqual(r.references, ['<m1@beta.de>', '<m42@beta.de>']);
  assert.deepEqual(r.replyToRef, { folder: 'Projekte/Pr&APw-fung', uid: 42, mode: 'reply' });
  assert.match(r.body, /schrieb Anna Beta:\n> Hallo,\n>> alt\n> bis dann$/);
  assert.equal(core.buildReply(original, 'INBOX', { lang: 'en' }).subject, 'Re: Termin');
  assert.equal(core.buildReply({ ...original, subject: '' }, 'INBOX', {}).subject, 'AW:');
});

test('forwards: subject, header block, attachments that go along and the reference', () => {
  const f = core.buildForward(original, 'INBOX', {});
  assert.equal(f.subject, 'WG: Termin');
  assert.deepEqual(f.to, []);
  assert.equal(f.in_reply_to, null);
  assert.deepEqual(f.replyToRef, { folder: 'INBOX', uid: 42, mode: 'forward' });
  assert.deepEqual(f.attachments.map((a) => a.filename), ['a.pdf']);
  assert.match(f.body, /Weitergeleitete Nachricht[\s\S]*Von: Anna Beta <anna@beta.de>[\s\S]*Hallo,\n> alt/);
  assert.equal(core.buildForward({ ...original, subject: 'Fwd: WG: x' }, 'INBOX', { lang: 'en' }).subject, 'Fwd: x');
  const prefixes = [['Re: AW: Antw: x', 'x'], ['FWD: x', 'x'], ['Re[2]: x', 'x'], ['Rechnung', 'Rechnung'], ['', '']];
  for (const [s, want] of prefixes) assert.equal(core.stripSubjectPrefixes(s), want, s);
});

test('dates and sizes as a list shows them', () => {
  const now = new Date(2024, 2, 14, 12, 0, 0); // Thursday 14 March 2024, local time
  const at = (y, m, d, h = 9, min = 5) => new Date(y, m, d, h, min).toISOString();
  const cases = [
    [at(2024, 2, 14), 'de', '09:05'],
    [at(2024, 2, 14, 21, 30), 'en', '9:30 PM'],
    [at(2024, 2, 13), 'de', 'Gestern'],
    [at(2024, 2, 13), 'en', 'Yesterday'],
    [at(2024, 2, 11), 'de', 'Mo.'],
    [at(2024, 0, 2), 'de', '02.01.'],
    [at(2024, 0, 2), 'en', 'Jan 2'],
    [at(2023, 11, 31), 'de', '31.12.2023'],
    [null, 'de', ''],
    ['kein Datum', 'de', ''],
  ];
  for (const [iso, lang, want] of cases) assert.equal(core.formatListDate(iso, now, lang), want, `${iso} ${lang}`);
  const sizes = [[0, 'de', '0 B'], [1023, 'de', '1023 B'], [1536, 'de', '1,5 KB'], [1536, 'en', '1.5 KB'],
    [10 * 1024 * 1024, 'de', '10 MB'], [3 * 1024 ** 3, 'de', '3,0 GB']];
  for (const [b, lang, want] of sizes) assert.equal(core.formatSize(b, lang), want);
});

test('error texts: offline, sign-in or other, as the core sorts them', () => {
  const cases = [
    ['tcp connect 127.0.0.1:993: Connection refused', 'offline'],
    ['TLS HANDSHAKE 127.0.0.1: eof', 'offline'],
    ['imap read: end of file', 'offline'],
    ['IMAP XOAUTH2 auth failed: [AUTHENTICATIONFAILED] Authentication failed.', 'auth'],
    ['no stored OAuth token; please log in', 'auth'],
    ['connection refused while auth', 'offline'],
    ['UID MOVE failed: NO [TRYCREATE] Mailbox does not exist', 'other'],
    ['', 'other'],
  ];
  for (const [text, kind] of cases) assert.equal(core.errorKind(text), kind, text);
});

test('a message whose HTML is only the core rendering of its text is shown as text', () => {
  const cases = [
    ['a\r\nb <c>', '<html><body>a<br/>b &lt;c></body></html>', true],
    ['', '<html><body></body></html>', true],
    ['x', null, true],
    ['a\nb', '<html><body>a<br>b</body></html>', false],
    ['hi', '<html><body><p>hi</p></body></html>', false],
    ['hi', '<p>hi</p>', false],
  ];
  for (const [text, html, want] of cases) assert.equal(core.isRenderedText(text, html), want, JSON.stringify(html));
});
