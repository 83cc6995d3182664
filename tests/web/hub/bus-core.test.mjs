// The hub's event bus: the waits between tries, the event-stream reader, what
// events mean, and the connection loop against stand-in fetch and timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const bus = require('../../../web/hub/bus-core.js');

test('waits double from 1 s up to 60 s and start again after a reset', () => {
  const b = bus.createBackoff();
  const seconds = () => b.next() / 1000;
  assert.deepEqual(Array.from({ length: 9 }, seconds), [1, 2, 4, 8, 16, 32, 60, 60, 60]);
  b.reset();
  assert.deepEqual(Array.from({ length: 3 }, seconds), [1, 2, 4]);
  assert.equal(bus.busUrl('https://acme.halvrin.example'), 'https://acme.halvrin.example/api/hub/events');
  assert.equal(bus.busUrl('https://acme.halvrin.example:8443/'), 'https://acme.halvrin.example:8443/api/hub/events');
});

test('event-stream text in chunks of any size', () => {
  const stream = ': hello\r\n\r\nevent: mail\r\ndata: {"from":"Ana",\r\ndata: "subject":"Hi"}\r\nid: 7\r\n\r\n' +
    'data:plain\n\nevent: view\rdata: {"view":"vpn"}\r\rdata\n\nevent: lost\ndata: never closed';
  const expected = [
    { type: 'mail', data: '{"from":"Ana",\n"subject":"Hi"}', id: '7' },
    { type: 'message', data: 'plain', id: '7' },
    { type: 'view', data: '{"view":"vpn"}', id: '7' },
    { type: 'message', data: '', id: '7' },
  ];
  for (const size of [1, 2, 3, 7, stream.length]) {
    const got = [];
    const p = bus.createParser((e) => got.push(e));
    p.push('\ufeff');
    for (let i = 0; i < stream.length; i += size) p.push(stream.slice(i, i + size));
    p.end();
    assert.deepEqual(got, expected, 'chunks of ' + size);
  }
});

test('an event or line beyond the bound is dropped, and reading goes on', () => {
  const got = [];
  const p = bus.createParser((e) => got.push(e.data));
  const big = 'x'.repeat(bus.MAX_EVENT_BYTES + 10);
  p.push('data: ' + big + '\n\n');
  p.push('data: ' + 'y'.repeat(1000) + '\n');
  for (let i = 0; i < 100; i++) p.push('data: ' + 'z'.repeat(1000) + '\n');
  p.push('\n');
  p.push('data: ' + 'w'.repeat(bus.MAX_EVENT_BYTES * 2));
  p.push('\ndata: still\n\n');
  p.push('data: ok\n\n');
  assert.deepEqual(got, ['ok']);
});

test('what events mean to the hub', () => {
  const ev = (type, data) => ({ type, data: typeof data === 'string' ? data : JSON.stringify(data) });
  const cases = [
    [ev('notification', { title: 'Wartung', body: 'Heute 18 Uhr' }), 'de',
      { kind: 'notify', title: 'Wartung', body: 'Heute 18 Uhr' }],
    [ev('notification', { title: ' A\nB ' }), 'de', { kind: 'notify', title: 'A B', body: '' }],
    [ev('mail', { from: 'Ana', subject: 'Hallo' }), 'de', { kind: 'notify', title: 'Neue E-Mail', body: 'Ana: Hallo' }],
    [ev('mail', { from: 'Ana', subject: 'Hallo' }), 'en', { kind: 'notify', title: 'New mail', body: 'Ana: Hallo' }],
    [ev('mail', { subject: 'Nur Betreff' }), 'en', { kind: 'notify', title: 'New mail', body: 'Nur Betreff' }],
    [ev('meeting', { url: 'https://meet.acme.halvrin.example/r/1', title: 'Weekly' }), 'de',
      { kind: 'meeting', url: 'https://meet.acme.halvrin.example/r/1', title: 'Weekly' }],
    [ev('meeting', { url: 'https://meet.acme.halvrin.example/r/1' }), 'en',
      { kind: 'meeting', url: 'https://meet.acme.halvrin.example/r/1', title: 'Meeting' }],
    [ev('view', { view: 'vpn' }), 'de', { kind: 'view', view: 'vpn' }],
    [ev('device', {}), 'de', { kind: 'device', title: 'Gerätestatus geändert' }],
    [ev('notification', { body: 'no title' }), 'de', null],
    [ev('mail', {}), 'de', null],
    [ev('meeting', { url: 5 }), 'de', null],
    [ev('view', { view: '../x' }), 'de', null],
    [ev('unknown', { title: 'x' }), 'de', null],
    [ev('notification', 'not json'), 'de', null],
    [ev('notification', '[1]'), 'de', null],
    [ev('notification', 'null'), 'de', null],
  ];
  for (const [e, lang, action] of cases) assert.deepEqual(bus.interpret(e, lang), action, e.type + ' ' + e.data);
  const long = bus.interpret(ev('notification', { title: 't'.repeat(500), body: 'b'.repeat(5000) }), 'de');
  assert.equal(long.title.length, 200);
  assert.equal(long.body.length, 1000);
});

// Stand-ins for fetch and the timers: each fetch answers as the next entry
// of `answers` says; timers run when the test says.
function harness(answers) {
  const log = [];
  const timers = [];
  const events = [];
  let fetches = 0;
  const body = (chunks, endWith) => ({
    getReader() {
      let i = 0;
      return {
        read() {
          if (i < chunks.length) return Promise.resolve({ done: false, value: new TextEncoder().encode(chunks[i++]) });
          return endWith === 'error' ? Promise.reject(new Error('reset')) : endWith === 'hang'
            ? new Promise(() => {}) : Promise.resolve({ done: true });
        },
      };
    },
  });
  const b = bus.createBus({
    fetch(url, init) {
      fetches += 1;
      log.push('fetch ' + url);
      assert.equal(init.headers.Accept, 'text/event-stream');
      const a = answers.shift() || { fail: true };
      if (a.fail) return Promise.reject(new TypeError('Load failed'));
      return Promise.resolve({
        ok: a.status >= 200 && a.status < 300,
        status: a.status,
        headers: { get: (n) => (n.toLowerCase() === 'content-type' ? a.type : null) },
        body: body(a.chunks || [], a.end || 'done'),
      });
    },
    setTimer(fn, ms) {
      timers.push({ fn, ms });
      return timers.length;
    },
    clearTimer(id) {
      timers[id - 1].cleared = true;
    },
    newAbort: () => new AbortController(),
    onEvent: (e) => events.push(e.type),
    onState: (s, d) => log.push(d === undefined ? s : s + ' ' + d),
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const fire = async () => {
    const t = timers.find((x) => !x.cleared && !x.fired);
    t.fired = true;
    t.fn();
    await settle();
    return t.ms / 1000;
  };
  return { b, log, timers, events, fire, settle, fetches: () => fetches };
}

test('failures wait 1, 2, 4 … 60, 60 s; a good connection starts again at 1 s', async () => {
  const sse = 'text/event-stream; charset=utf-8';
  const answers = [
    ...Array.from({ length: 8 }, () => ({ fail: true })),
    { status: 200, type: sse, chunks: ['event: view\ndata: {"view":"vpn"}\n\n'] },
    { fail: true }, { status: 503, type: 'text/plain' }, { status: 200, type: 'text/html' },
    { status: 200, type: sse, chunks: ['data: {}\n\n'], end: 'error' },
    { fail: true },
  ];
  const h = harness(answers);
  h.b.start('https://acme.halvrin.example/api/hub/events');
  await h.settle();
  const waits = [];
  for (let i = 0; i < 13; i++) waits.push(await h.fire());
  assert.deepEqual(waits, [1, 2, 4, 8, 16, 32, 60, 60, 1, 2, 4, 8, 1]);
  assert.equal(h.fetches(), 14);
  assert.deepEqual(h.events, ['view', 'message']);
  assert.ok(h.log.includes('open'));
});

test('stop ends the loop; start begins again at once', async () => {
  const h = harness([{ status: 200, type: 'text/event-stream', chunks: ['data: {}\n\n'], end: 'hang' }, { fail: true }]);
  h.b.start('https://acme.halvrin.example/api/hub/events');
  await h.settle();
  assert.deepEqual(h.events, ['message']);
  h.b.stop();
  await h.settle();
  assert.equal(h.log.at(-1), 'stopped');
  assert.equal(h.b.url(), null);
  assert.equal(h.timers.length, 0);
  h.b.start('https://other.halvrin.example/api/hub/events');
  await h.settle();
  assert.equal(h.fetches(), 2);
  assert.equal(h.log.at(-1), 'waiting 1000');
  h.b.stop();
  assert.equal(h.timers[0].cleared, true);
});
