// The hub's device status logic: levels from the logon service's answer, the
// texts in both languages, and when the tray is told.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const device = require('../../../web/hub/device-core.js');

const reply = (status) => ({ available: true, status, error: null });
const check = (name, ok, extra = {}) => ({ name, ok, ...extra });

test('levels from the service answer', () => {
  const cases = [
    [reply({ schema: 1, compliant: true, checks: [check('disk', true), check('firewall', true)] }), 'ok'],
    [reply({ schema: 1, compliant: true }), 'ok'],
    [reply({ schema: 1, checks: [check('disk', true)] }), 'ok'],
    [reply({ schema: 1, compliant: true, checks: [check('disk', true), check('updates', false)] }), 'warn'],
    [reply({ schema: 1, checks: [check('updates', false, { severity: 'warning' })] }), 'warn'],
    [reply({ schema: 1, compliant: true, checks: [check('disk', false, { severity: 'error' })] }), 'error'],
    [reply({ schema: 1, checks: [check('av', false, { severity: 'critical' })] }), 'error'],
    [reply({ schema: 1, compliant: false }), 'error'],
    [reply({ schema: 1, compliant: false, checks: [check('disk', true)] }), 'error'],
    [reply({ schema: 1 }), 'unknown'],
    [reply({ schema: 1, compliant: 'yes', checks: 'all' }), 'unknown'],
    [reply({ schema: 1, checks: [{ name: 'disk', ok: 'no' }, { ok: false }, null, 7] }), 'unknown'],
    [reply([1, 2]), 'unknown'],
    [{ available: false, status: null, error: 'Logon-Dienst nicht erreichbar: No such file or directory' }, 'unknown'],
    [{ available: true, status: null, error: null }, 'unknown'],
    [null, 'unknown'],
  ];
  for (const [r, level] of cases) assert.equal(device.deviceLevel(r), level, JSON.stringify(r));
});

test('texts and tray values in German and English', () => {
  const warn = reply({ schema: 1, compliant: true, checked_at: '2025-05-04 10:15',
    checks: [check('disk', true, { label: 'Festplatte verschlüsselt' }), check('updates', false, { message: '3 offen' }),
      check('screen', false, { label: 'Bildschirmsperre' })] });
  const cases = [
    // [answer, language, title, tooltip, menu]
    [reply({ schema: 1, compliant: true }), 'de', 'Gerät ist geschützt', 'Gerät ist geschützt', 'Gerät: geschützt'],
    [reply({ schema: 1, compliant: true }), 'en', 'Device is protected', 'Device is protected', 'Device: protected'],
    [warn, 'de', 'Gerät braucht Aufmerksamkeit', 'Gerät braucht Aufmerksamkeit: updates, Bildschirmsperre', 'Gerät: Hinweise'],
    [warn, 'en', 'Device needs attention', 'Device needs attention: updates, Bildschirmsperre', 'Device: attention'],
    [reply({ schema: 1, compliant: false }), 'de', 'Gerät erfüllt die Vorgaben nicht',
      'Gerät erfüllt die Vorgaben nicht', 'Gerät: nicht konform'],
    [reply({ schema: 1, compliant: false }), 'en', 'Device does not meet the requirements',
      'Device does not meet the requirements', 'Device: not compliant'],
    [{ available: false, status: null, error: 'x' }, 'de', 'Gerätestatus unbekannt', 'Gerätestatus unbekannt', 'Gerät: unbekannt'],
    [{ available: false, status: null, error: 'x' }, 'en', 'Device status unknown', 'Device status unknown', 'Device: unknown'],
    // Any other language is German.
    [reply({ schema: 1, compliant: true }), 'fr', 'Gerät ist geschützt', 'Gerät ist geschützt', 'Gerät: geschützt'],
  ];
  for (const [r, lang, title, tooltip, menu] of cases) {
    const v = device.deviceView(r, lang);
    assert.equal(v.title, title, lang);
    assert.deepEqual(v.tray, { level: device.deviceLevel(r), tooltip, menu }, lang);
    assert.ok(v.detail.length > 0);
  }
  const v = device.deviceView(warn, 'de');
  assert.deepEqual(v.checks.map((c) => [c.name, c.ok, c.state, c.message]), [
    ['Festplatte verschlüsselt', true, 'bestanden', ''],
    ['updates', false, 'nicht bestanden', '3 offen'],
    ['Bildschirmsperre', false, 'nicht bestanden', ''],
  ]);
  assert.equal(v.checkedAt, 'Geprüft: 2025-05-04 10:15');
  assert.equal(device.deviceView(warn, 'en').checks[1].state, 'not passed');
});

test('the core\'s error is shown as it is; service texts are cleaned and bounded', () => {
  const error = 'Logon-Dienst nicht erreichbar: No such file or directory';
  assert.equal(device.deviceView({ available: false, status: null, error }, 'en').error, error);
  assert.equal(device.deviceView(reply({ schema: 1, compliant: true }), 'de').error, null);
  const noisy = reply({ schema: 1, checks: [check('a\nb\u0007c', false, { message: 'x'.repeat(500) })] });
  const c = device.deviceView(noisy, 'de').checks[0];
  assert.equal(c.name, 'a b c');
  assert.equal(c.message.length, 200);
  const many = reply({ schema: 1, checks: Array.from({ length: 500 }, (_, i) => check('c' + i, true)) });
  assert.equal(device.deviceView(many, 'de').checks.length, 64);
});

test('the tray is told only when level, tooltip or menu change', () => {
  const base = { level: 'ok', tooltip: 'Gerät ist geschützt', menu: 'Gerät: geschützt' };
  const cases = [
    [null, base, true],
    [base, { ...base }, false],
    [base, { ...base, level: 'warn' }, true],
    [base, { ...base, tooltip: 'Gerät ist geschützt!' }, true],
    [base, { ...base, menu: 'Gerät: Hinweise' }, true],
    [base, null, false],
  ];
  for (const [prev, next, changed] of cases) assert.equal(device.trayChanged(prev, next), changed, JSON.stringify(next));
  // The same answer read twice gives the same values: no second call.
  const r = reply({ schema: 1, compliant: true, checks: [check('disk', true)] });
  assert.equal(device.trayChanged(device.deviceView(r, 'de').tray, device.deviceView(r, 'de').tray), false);
  assert.equal(device.REFRESH_MS, 30000);
});
