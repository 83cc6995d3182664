// The main application's texts: a text that counts takes the form the
// language needs for the number (one attachment, two attachments).
import { test } from 'node:test';
import assert from 'node:assert/strict';

const source = new URL('../../../web/main/src/i18n.js', import.meta.url);

// The module as a page of the given language loads it.
async function texts(language) {
  globalThis.navigator = { languages: [language], language };
  globalThis.document = { documentElement: {} };
  return import(`${source.href}?lang=${language}`);
}

test('counted texts take the singular for one and the plural otherwise, in German and English', async () => {
  const de = await texts('de-DE');
  const en = await texts('en-US');
  assert.equal(de.lang, 'de');
  assert.equal(en.lang, 'en');
  const cases = [
    [de, 'attachments', { n: 1 }, '1 Anhang'],
    [de, 'attachments', { n: 2 }, '2 Anhänge'],
    [de, 'attachments', { n: 0 }, '0 Anhänge'],
    [de, 'moreAttachments', { n: 1 }, 'Noch 1 Anhang anzeigen'],
    [de, 'moreAttachments', { n: 7 }, 'Weitere 7 Anhänge anzeigen'],
    [de, 'outboxMessages', { n: 1, folder: 'INBOX' }, '1 Nachricht in INBOX'],
    [de, 'outboxMoveTo', { n: 3, folder: 'A', target: 'B' }, '3 Nachrichten von A nach B'],
    [de, 'outboxAttempts', { n: 1 }, '1 Versuch'],
    [de, 'deleteForeverConfirm', { n: 1 }, '1 Nachricht endgültig löschen?'],
    [de, 'selected', { n: 12 }, '12 Nachrichten ausgewählt'],
    [de, 'searchResults', { n: 1 }, '1 Treffer'],
    [en, 'attachments', { n: 1 }, '1 attachment'],
    [en, 'attachments', { n: 2 }, '2 attachments'],
    [en, 'attachments', { n: 0 }, '0 attachments'],
    [en, 'moreAttachments', { n: 1 }, 'Show 1 more attachment'],
    [en, 'outboxMessages', { n: 1, folder: 'INBOX' }, '1 message in INBOX'],
    [en, 'outboxAttempts', { n: 2 }, '2 attempts'],
    [en, 'deleteForeverConfirm', { n: 1 }, 'Delete 1 message for good?'],
    [en, 'searchResults', { n: 1 }, '1 result'],
    [en, 'searchResults', { n: 5 }, '5 results'],
  ];
  for (const [m, key, values, want] of cases) assert.equal(m.t(key, values), want, `${m.lang} ${key} ${values.n}`);
  // Without a number the plural stands; plain texts are unchanged.
  assert.equal(de.t('attachments'), '{n} Anhänge');
  assert.equal(en.t('connected', { version: '1.6.15' }), 'Connected (1.6.15)');
  assert.equal(de.t('statusOffline', { version: '1.6.15' }), 'Offline – Server nicht erreichbar (1.6.15)');
});
