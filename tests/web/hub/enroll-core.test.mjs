// The hub's enrollment logic as the page loads it: server addresses, the
// portal that follows, device codes read from pasted text, the poll loop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const enroll = require('../../../web/hub/enroll-core.js');

test('server address forms and the portal that follows', () => {
  // [typed, origin or refusal reason, portal]
  const cases = [
    ['acme.halvrin.example', 'https://acme.halvrin.example', 'https://dorv.acme.halvrin.example'],
    ['  acme.halvrin.example \n', 'https://acme.halvrin.example', 'https://dorv.acme.halvrin.example'],
    ['acme. halvrin .example', 'https://acme.halvrin.example', 'https://dorv.acme.halvrin.example'],
    ['ACME.Halvrin.Example.', 'https://acme.halvrin.example', 'https://dorv.acme.halvrin.example'],
    ['acme.halvrin.example:8443', 'https://acme.halvrin.example:8443', 'https://dorv.acme.halvrin.example:8443'],
    ['acme.halvrin.example:443', 'https://acme.halvrin.example', 'https://dorv.acme.halvrin.example'],
    ['https://acme.halvrin.example', 'https://acme.halvrin.example', 'https://dorv.acme.halvrin.example'],
    ['HTTPS://acme.halvrin.example/', 'https://acme.halvrin.example', 'https://dorv.acme.halvrin.example'],
    ['https://acme.halvrin.example/app/login?next=%2Fmail#top', 'https://acme.halvrin.example',
      'https://dorv.acme.halvrin.example'],
    ['acme.halvrin.example/app', 'https://acme.halvrin.example', 'https://dorv.acme.halvrin.example'],
    ['dorv.acme.halvrin.example', 'https://dorv.acme.halvrin.example', 'https://dorv.acme.halvrin.example'],
    ['halvrin.example', 'https://halvrin.example', 'https://dorv.halvrin.example'],
    ['team.halvrin-id.example:9000', 'https://team.halvrin-id.example:9000', 'https://dorv.team.halvrin-id.example:9000'],
    ['', 'empty'],
    ['   ', 'empty'],
    ['http://acme.halvrin.example', 'insecure'],
    ['ftp://acme.halvrin.example', 'scheme'],
    ['mailto:ana@acme.halvrin.example', 'scheme'],
    ['//acme.halvrin.example', 'scheme'],
    ['https://ana:pw@acme.halvrin.example', 'invalid'],
    ['acme.halvrin.example:99999', 'invalid'],
    ['https://', 'invalid'],
    ['acme..halvrin.example', 'domain'],
    ['evilhalvrin.example', 'domain'],
    ['acme.halvrin.example.evil.org', 'domain'],
    ['127.0.0.1', 'domain'],
    ['[::1]:8443', 'domain'],
    ['localhost', 'domain'],
  ];
  for (const [typed, expected, portal] of cases) {
    const got = enroll.parseServerAddress(typed);
    if (expected.startsWith('https://')) {
      assert.equal(got.ok, true, typed);
      assert.equal(got.origin, expected, typed);
      assert.equal(enroll.portalAddress(got), portal, typed);
    } else {
      assert.equal(got.ok, false, typed);
      assert.equal(got.reason, expected, typed);
      assert.equal(enroll.portalAddress(got), null, typed);
    }
  }
});

test('a device code read from pasted text', () => {
  // [pasted, code or null, portal]
  const cases = [
    ['ABCD-1234', 'ABCD-1234', null],
    ['  ABCD-1234\n', 'ABCD-1234', null],
    ['dc-1', 'dc-1', null],
    ['https://dorv.acme.halvrin.example/enroll/login?code=dc-1', 'dc-1', 'https://dorv.acme.halvrin.example'],
    ['https://dorv.acme.halvrin.example:8443/activate?user_code=WXYZ-9876&x=1', 'WXYZ-9876',
      'https://dorv.acme.halvrin.example:8443'],
    ['https://dorv.acme.halvrin.example/x?device_code=dev_42ab', 'dev_42ab', 'https://dorv.acme.halvrin.example'],
    ['https://portal.evil.example/enroll?code=dc-1', 'dc-1', null],
    ['halvrindorv://enroll?code=ABCD-1234&portal=https%3A%2F%2Fdorv.acme.halvrin.example',
      'ABCD-1234', 'https://dorv.acme.halvrin.example'],
    ['halvrindorv://enroll?code=ABCD-1234&portal=http%3A%2F%2Fdorv.acme.halvrin.example', 'ABCD-1234', null],
    ['{"device_code":"dc-77","portal_url":"https://dorv.acme.halvrin.example/enroll"}', 'dc-77',
      'https://dorv.acme.halvrin.example'],
    ['{"deviceCode":"dc-78"}', 'dc-78', null],
    ['', null],
    ['abc', null],
    ['ab cd/../x', null],
    ['http://dorv.acme.halvrin.example/enroll?code=dc-1', null],
    ['halvrindorv://vpn?code=dc-1', null],
    ['https://dorv.acme.halvrin.example/enroll/login', null],
    ['https://dorv.acme.halvrin.example/?code=../../csr', null],
    ['{"device_code": 5}', null],
    ['{not json', null],
    ['A'.repeat(129), null],
  ];
  for (const [text, code, portal] of cases) {
    const got = enroll.parseScannedCode(text);
    if (code === null) {
      assert.equal(got, null, text);
    } else {
      assert.deepEqual(got, { deviceCode: code, portalUrl: portal }, text);
    }
  }
});

test('poll answers and where the loop ends', () => {
  const ok = (value) => ({ ok: true, value });
  const refused = (error) => ({ ok: false, error });
  // [answers in turn, the outcome of each]
  const cases = [
    [[ok({ status: 'awaiting-user' }), ok({ status: 'awaiting-csr' }), ok({ status: 'ready', username: 'ana', tier: 'standard' })],
      ['wait', 'wait', 'ready']],
    [[ok({ status: 'awaiting-user' }), ok({ status: 'error', error: 'abgelehnt' })], ['wait', 'error']],
    [[ok({ status: 'Ready' }), ok({ status: 'ready ' }), ok({ status: 'expired' })], ['wait', 'wait', 'wait']],
    [[refused('error sending request for url (https://dorv.acme.halvrin.example/api/enroll/status/dc-1)'),
      ok({ status: 'awaiting-user' }), refused('x'), refused('y'), ok({ status: 'awaiting-user' })],
      ['wait', 'wait', 'wait', 'wait', 'wait']],
    [[refused('no pending csr'), refused('no pending csr'), refused('no pending csr')], ['wait', 'wait', 'error']],
  ];
  for (const [answers, outcomes] of cases) {
    let state = null;
    const got = answers.map((a) => {
      const step = enroll.pollStep(state, a);
      state = step.state;
      return step.outcome;
    });
    assert.deepEqual(got, outcomes, JSON.stringify(answers));
  }
  const ready = enroll.pollStep(null, ok({ status: 'ready', username: 'ana', tier: 'standard', error: null }));
  assert.deepEqual([ready.username, ready.tier, ready.error], ['ana', 'standard', null]);
  const error = enroll.pollStep(null, ok({ status: 'error', error: 'Code abgelaufen' }));
  assert.equal(error.error, 'Code abgelaufen');
  const rejected = enroll.pollStep(null, refused('portal_url must use https'));
  assert.equal(rejected.error, 'portal_url must use https');
});

test('at most 90 polls, every one counted', () => {
  assert.equal(enroll.POLL_MAX_TRIES, 90);
  assert.equal(enroll.POLL_INTERVAL_MS, 2000);
  for (const answer of [{ ok: true, value: { status: 'awaiting-user' } }, { ok: false, error: 'timeout' }]) {
    let state = null;
    let polls = 0;
    let outcome = 'wait';
    // A rejection now and then keeps the early stop away: only the bound ends it.
    while (outcome === 'wait') {
      const a = polls % 2 === 0 ? answer : { ok: true, value: { status: 'awaiting-csr' } };
      const step = enroll.pollStep(state, a);
      state = step.state;
      outcome = step.outcome;
      polls += 1;
      assert.ok(polls <= 90, 'polled past the bound');
    }
    assert.equal(polls, 90);
    assert.equal(outcome, 'timeout');
    assert.equal(enroll.pollProgress(state), 1);
  }
  assert.equal(enroll.pollProgress({ tries: 45 }), 0.5);
  // "ready" on the last try still counts.
  assert.equal(enroll.pollStep({ tries: 89, rejections: 0 }, { ok: true, value: { status: 'ready' } }).outcome, 'ready');
});

test('device names the certificate request accepts', () => {
  const cases = [
    [{ user: 'ana', platform: 'linux', arch: 'x86_64' }, 'ana-linux-x86-64'],
    [{ user: 'Jörg Müller', platform: 'linux', arch: 'aarch64' }, 'jorg-muller-linux-aarch64'],
    [{ user: '山田', platform: 'linux', arch: 'x86_64' }, 'linux-x86-64'],
    [{}, 'halvrin-desktop'],
    [{ user: 'x'.repeat(80), platform: 'linux' }, 'x'.repeat(63)],
  ];
  for (const [parts, name] of cases) {
    assert.equal(enroll.defaultDeviceName(parts), name, JSON.stringify(parts));
    assert.equal(enroll.deviceNameProblem(name), null, name);
  }
  assert.equal(enroll.deviceNameProblem('  '), 'empty');
  assert.equal(enroll.deviceNameProblem('Gerät'), 'ascii');
  assert.equal(enroll.deviceNameProblem('pc-17.halvrin.example'), null);
});
