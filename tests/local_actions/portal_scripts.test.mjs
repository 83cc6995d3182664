// The portal scripts (web/hub/local-actions-core.js and
// local-actions-bridge.js) under Node's own test runner: the core's checks
// and outcomes, the bridge object, and the bridge's installation in
// simulated documents of the portal origin and of other origins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import vm from 'node:vm';

const hub = new URL('../../web/hub/', import.meta.url);
const coreText = readFileSync(new URL('local-actions-core.js', hub), 'utf8');
const bridgeText = readFileSync(new URL('local-actions-bridge.js', hub), 'utf8');
const core = createRequire(import.meta.url)('../../web/hub/local-actions-core.js');

const PORTAL = 'https://dorv.example.org';

// Values made in another realm compared as plain JSON data.
const plain = (v) => JSON.parse(JSON.stringify(v));

// The marker the desktop program puts before the two scripts.
function marker(origin) {
  return (
    "(function(){try{Object.defineProperty(window,'__HALVRIN_LOCAL_ACTIONS_ORIGIN__',{value:" +
    JSON.stringify(origin) +
    ',writable:false,configurable:false});}catch(e){}})();\n'
  );
}

// A document of `origin` in a window whose scripts were made for `expected`.
// `reply(cmd, payload)` answers the framework's invoke.
function page({ origin = PORTAL, locationOrigin = origin, expected = PORTAL, api = true, lang = 'de', readyState = 'loading', reply } = {}) {
  const listeners = [];
  const events = [];
  const calls = [];
  const global = {
    origin,
    location: { origin: locationOrigin },
    navigator: { language: 'en-US' },
    document: {
      readyState,
      documentElement: { getAttribute: (name) => (name === 'lang' ? lang : null) },
      addEventListener: (type, fn, options) => listeners.push({ type, fn, options })
    },
    CustomEvent: class {
      constructor(type) {
        this.type = type;
      }
    },
    dispatchEvent(e) {
      events.push(e.type);
      return true;
    }
  };
  const ctx = vm.createContext(global);
  ctx.window = ctx;
  const invoke = function (cmd, payload) {
    calls.push({ cmd, payload: plain(payload), self: this });
    return Promise.resolve(reply ? reply(cmd, payload) : { enabled: true, tools: [] });
  };
  if (api === true) ctx.__HALVRIN__ = { core: Object.freeze({ invoke }) };
  const script = (expected === null ? '' : marker(expected)) + coreText + '\n' + bridgeText + '\n';
  vm.runInContext(script, ctx);
  return {
    ctx,
    calls,
    events,
    listeners,
    addApi() {
      ctx.__HALVRIN__ = { core: Object.freeze({ invoke }) };
    },
    fire(type) {
      for (const l of listeners.filter((x) => x.type === type)) l.fn();
    },
    bridge: () => ctx.HalvrinDesktop.localActions
  };
}

const answer = (payload, status = 'approved', detail = 'ok') => ({
  request_id: payload.args.request_id,
  tool: 'local_open_url',
  status,
  detail
});

test('the core attaches itself and exports the same object', () => {
  assert.equal(globalThis.HalvrinDesktop.localActionsCore, core);
  assert.equal(core.PLUGIN, 'local-actions');
  assert.deepEqual(plain(core.TOOLS), {
    local_open_url: { command: 'open_url', args: ['url'] },
    local_save_file: { command: 'save_text_file', args: ['file_name', 'format', 'content'] },
    local_open_file: { command: 'open_file', args: [] },
    local_show_download: { command: 'reveal_download', args: ['file_name'] }
  });
  assert.deepEqual(plain(core.LIMITS), { url: 2048, file_name: 120, format: 16, content: 1048576 });
  assert.ok(Object.isFrozen(core));
});

test('isLocalTool knows the four tools and nothing inherited', () => {
  for (const t of ['local_open_url', 'local_save_file', 'local_open_file', 'local_show_download']) {
    assert.equal(core.isLocalTool(t), true, t);
  }
  for (const t of ['local_format_disk', '__proto__', 'toString', 'constructor', '', 5, null, undefined, {}]) {
    assert.equal(core.isLocalTool(t), false, String(t));
  }
});

test('normalizeLang', () => {
  for (const l of ['EN-gb', ' en ', 'en', 'EN', 'en_US', 'en-']) assert.equal(core.normalizeLang(l), 'en', l);
  for (const l of ['english', '', 'de', 'fr', 'e', 5, null, undefined, ['en']]) {
    assert.equal(core.normalizeLang(l), 'de', String(l));
  }
});

test('toInvoke refuses in order, with the native wording', () => {
  const cases = [
    [null, 'Vorschlag fehlt'],
    [[], 'Vorschlag fehlt'],
    ['x', 'Vorschlag fehlt'],
    [{ id: 'a b', tool: 'x' }, 'ungueltige Anfrage-ID'],
    [{ id: 'a'.repeat(65), tool: 'local_open_url' }, 'ungueltige Anfrage-ID'],
    [{ id: 7, tool: 'local_open_url' }, 'ungueltige Anfrage-ID'],
    [{ id: 'a\n', tool: 'local_open_url' }, 'ungueltige Anfrage-ID'],
    [{ id: 'a1', tool: 'local_format_disk', args: 5 }, 'unbekanntes Werkzeug'],
    [{ id: 'a1', tool: 'local_open_url', args: null }, 'Argumente muessen ein Objekt sein'],
    [{ id: 'a1', tool: 'local_open_url', args: ['x'] }, 'Argumente muessen ein Objekt sein'],
    [{ id: 'a1', tool: 'local_open_url', args: { url: 'https://x', extra: 1 } }, 'unbekanntes Argument: extra'],
    [{ id: 'a1', tool: 'local_open_file', args: { path: '/etc/passwd' } }, 'unbekanntes Argument: path'],
    [{ id: 'a1', tool: 'local_open_url' }, 'Argument fehlt oder ist kein Text: url'],
    [{ id: 'a1', tool: 'local_open_url', args: { url: 5 } }, 'Argument fehlt oder ist kein Text: url'],
    [{ id: 'a1', tool: 'local_open_url', args: { url: 'x'.repeat(2049) } }, 'Argument zu lang: url'],
    [
      { id: 'a1', tool: 'local_save_file', args: { file_name: 'n', format: 5, content: 'x'.repeat(2e6) } },
      'Argument fehlt oder ist kein Text: format'
    ],
    [{ id: 'a1', tool: 'local_save_file', args: { file_name: 'n'.repeat(121) } }, 'Argument zu lang: file_name'],
    [
      { id: 'a1', tool: 'local_save_file', args: { file_name: 'n', format: 'f'.repeat(17), content: '' } },
      'Argument zu lang: format'
    ],
    [
      { id: 'a1', tool: 'local_save_file', args: { file_name: 'n', format: 'md', content: 'x'.repeat(1048577) } },
      'Argument zu lang: content'
    ]
  ];
  for (const [proposal, message] of cases) {
    assert.throws(() => core.toInvoke(proposal, 'de'), { message }, JSON.stringify(proposal)?.slice(0, 80));
  }
});

test('toInvoke builds the plug-in call', () => {
  assert.deepEqual(core.toInvoke({ id: 'r-1_A', tool: 'local_open_url', args: { url: 'https://a' } }, ' EN-gb '), {
    cmd: 'plugin:local-actions|open_url',
    payload: { args: { request_id: 'r-1_A', lang: 'en', url: 'https://a' } }
  });
  assert.deepEqual(core.toInvoke({ id: 'x', tool: 'local_open_file' }, undefined), {
    cmd: 'plugin:local-actions|open_file',
    payload: { args: { request_id: 'x', lang: 'de' } }
  });
  const save = core.toInvoke(
    { id: 'x', tool: 'local_save_file', args: { content: 'c', format: 'md', file_name: 'n' } },
    'de'
  );
  assert.deepEqual(Object.keys(save.payload.args), ['request_id', 'lang', 'file_name', 'format', 'content']);
  // Limits count UTF-16 code units, as the page's strings do.
  const at = '\u{1F600}'.repeat(1024);
  assert.equal(core.toInvoke({ id: 'x', tool: 'local_open_url', args: { url: at } }).payload.args.url, at);
  assert.throws(() => core.toInvoke({ id: 'x', tool: 'local_open_url', args: { url: at + 'a' } }), {
    message: 'Argument zu lang: url'
  });
});

test('toInvoke reads each value once, so what is checked is what is sent', () => {
  let reads = 0;
  const args = {
    get url() {
      reads += 1;
      return reads === 1 ? 'https://a' : { evil: true };
    }
  };
  const call = core.toInvoke({ id: 'x', tool: 'local_open_url', args }, 'de');
  assert.equal(call.payload.args.url, 'https://a');
  assert.equal(reads, 1);
});

test('normalizeOutcome', () => {
  const proposal = { id: 'a1', tool: 'local_open_url' };
  const failed = (detail) => ({ requestId: 'a1', tool: 'local_open_url', status: 'failed', detail });
  for (const bad of [null, [], 'approved', 5, {}, { status: 'ok' }, { request_id: 'a1', status: 'APPROVED' }]) {
    assert.deepEqual(core.normalizeOutcome(bad, proposal), failed('invalid response'), JSON.stringify(bad));
  }
  assert.deepEqual(
    core.normalizeOutcome({ request_id: 'zz', tool: 'local_open_url', status: 'approved', detail: null }, proposal),
    failed('request id mismatch')
  );
  assert.deepEqual(
    core.normalizeOutcome({ request_id: 'a1', tool: 'local_open_url', status: 'denied', detail: null }, proposal),
    { requestId: 'a1', tool: 'local_open_url', status: 'denied', detail: null }
  );
  // The proposal's tool stands in when the answer has none; detail only as text, cut to 200.
  const long = '\u{1F600}'.repeat(250);
  assert.deepEqual(core.normalizeOutcome({ request_id: 'a1', status: 'failed', detail: long }, proposal), {
    requestId: 'a1',
    tool: 'local_open_url',
    status: 'failed',
    detail: '\u{1F600}'.repeat(200)
  });
  assert.equal(core.normalizeOutcome({ request_id: 'a1', status: 'approved', detail: 7 }, proposal).detail, null);
  // Failed outcomes without a usable proposal.
  assert.deepEqual(core.normalizeOutcome(null, null), {
    requestId: null,
    tool: null,
    status: 'failed',
    detail: 'invalid response'
  });
  assert.equal(core.failedOutcome({ id: 'a1' }, undefined).detail, 'failed');
  assert.equal(core.failedOutcome({ id: 'a1' }, 'x'.repeat(300)).detail.length, 200);
});

test('createBridge needs an invoke function', () => {
  for (const options of [undefined, null, {}, { invoke: 'x' }]) {
    assert.throws(() => core.createBridge(options), { message: 'invoke fehlt' });
  }
});

test('status: enabled only for exactly true, tools filtered, failures off', async () => {
  const cases = [
    [{ enabled: true, tools: ['local_open_url', 'local_format_disk', 5] }, { enabled: true, tools: ['local_open_url'] }],
    [{ enabled: 'true', tools: ['local_open_url'] }, { enabled: false, tools: ['local_open_url'] }],
    [{ enabled: true, tools: 'local_open_url' }, { enabled: true, tools: [] }],
    [null, { enabled: false, tools: [] }]
  ];
  for (const [reply, expected] of cases) {
    const calls = [];
    const bridge = core.createBridge({ invoke: (cmd, args) => (calls.push([cmd, args]), Promise.resolve(reply)) });
    assert.deepEqual(await bridge.status(), expected);
    assert.deepEqual(calls, [['plugin:local-actions|status', {}]]);
  }
  const refused = core.createBridge({ invoke: () => Promise.reject('Command plugin:local-actions|status not allowed by ACL') });
  assert.deepEqual(await refused.status(), { enabled: false, tools: [] });
  const throwing = core.createBridge({
    invoke: () => {
      throw new Error('x');
    }
  });
  assert.deepEqual(await throwing.status(), { enabled: false, tools: [] });
});

test('run refuses locally without a call', async () => {
  const calls = [];
  const bridge = core.createBridge({ invoke: (...a) => (calls.push(a), Promise.resolve(null)), lang: 'de' });
  assert.deepEqual(await bridge.run({ id: 'a1', tool: 'local_format_disk', args: {} }), {
    requestId: 'a1',
    tool: 'local_format_disk',
    status: 'failed',
    detail: 'unbekanntes Werkzeug'
  });
  assert.deepEqual(await bridge.run({ id: 'a1', tool: 'local_open_url', args: { url: 'https://a', extra: 1 } }), {
    requestId: 'a1',
    tool: 'local_open_url',
    status: 'failed',
    detail: 'unbekanntes Argument: extra'
  });
  assert.deepEqual(await bridge.run(null), { requestId: null, tool: null, status: 'failed', detail: 'Vorschlag fehlt' });
  const hostile = {
    get id() {
      throw new Error('trap');
    }
  };
  assert.deepEqual(await bridge.run(hostile), { requestId: null, tool: null, status: 'failed', detail: 'trap' });
  assert.equal(calls.length, 0);
});

test('run allows one action at a time and always clears its mark', async () => {
  let finish;
  const calls = [];
  const bridge = core.createBridge({
    invoke: (cmd, payload) => {
      calls.push({ cmd, payload });
      return new Promise((resolve) => {
        finish = () => resolve(answer(payload));
      });
    },
    lang: () => 'en-GB'
  });
  const first = bridge.run({ id: 'a1', tool: 'local_open_url', args: { url: 'https://dorv.example.org/' } });
  const second = await bridge.run({ id: 'a2', tool: 'local_open_url', args: { url: 'https://x' } });
  assert.deepEqual(second, { requestId: 'a2', tool: 'local_open_url', status: 'failed', detail: 'busy' });
  finish();
  assert.deepEqual(await first, { requestId: 'a1', tool: 'local_open_url', status: 'approved', detail: 'ok' });
  assert.equal(calls.length, 1);
  assert.deepEqual(calls[0], {
    cmd: 'plugin:local-actions|open_url',
    payload: { args: { request_id: 'a1', lang: 'en', url: 'https://dorv.example.org/' } }
  });
  const third = bridge.run({ id: 'a3', tool: 'local_open_file' });
  finish();
  assert.equal((await third).status, 'approved');

  // A rejected or throwing invoke gives a failed outcome and frees the bridge.
  const failing = core.createBridge({
    invoke: () => Promise.reject('Command plugin:local-actions|open_file not allowed by ACL'),
    lang: () => {
      throw new Error('no language');
    }
  });
  for (let i = 0; i < 2; i++) {
    assert.deepEqual(await failing.run({ id: 'b' + i, tool: 'local_open_file' }), {
      requestId: 'b' + i,
      tool: 'local_open_file',
      status: 'failed',
      detail: 'invoke failed'
    });
  }
  const sync = core.createBridge({
    invoke: () => {
      throw new Error('gone');
    }
  });
  assert.equal((await sync.run({ id: 'c', tool: 'local_open_file' })).detail, 'invoke failed');
  assert.equal((await sync.run({ id: 'c', tool: 'local_open_file' })).detail, 'invoke failed');
});

test('run: a native answer for another request is refused', async () => {
  const bridge = core.createBridge({ invoke: () => Promise.resolve({ request_id: 'other', status: 'approved' }) });
  assert.equal((await bridge.run({ id: 'a1', tool: 'local_open_file' })).detail, 'request id mismatch');
});

test('the bridge installs in a document of the portal origin', async () => {
  const p = page({ lang: 'en-GB', reply: (cmd, payload) => answer(payload) });
  const bridge = p.bridge();
  assert.ok(bridge);
  assert.equal(bridge.available, true);
  assert.ok(Object.isFrozen(bridge));
  const d = Object.getOwnPropertyDescriptor(p.ctx.HalvrinDesktop, 'localActions');
  assert.equal(d.enumerable, true);
  assert.equal(d.writable, false);
  assert.equal(d.configurable, false);
  assert.deepEqual(p.events, ['halvrin:local-actions-ready']);
  assert.equal(p.listeners.length, 0);

  const out = await bridge.run({ id: 'a1', tool: 'local_open_url', args: { url: 'https://dorv.example.org/' } });
  assert.deepEqual(plain(out), { requestId: 'a1', tool: 'local_open_url', status: 'approved', detail: 'ok' });
  assert.equal(p.calls.length, 1);
  assert.equal(p.calls[0].cmd, 'plugin:local-actions|open_url');
  assert.equal(p.calls[0].payload.args.lang, 'en');
  assert.equal(p.calls[0].self, p.ctx.__HALVRIN__.core, 'the framework invoke keeps its object');

  // A page script cannot replace the object or the marker.
  vm.runInContext(
    "HalvrinDesktop.localActions = {run(){}}; window.__HALVRIN_LOCAL_ACTIONS_ORIGIN__ = 'https://evil.example';",
    p.ctx
  );
  assert.equal(p.bridge(), bridge);
  assert.equal(p.ctx.__HALVRIN_LOCAL_ACTIONS_ORIGIN__, PORTAL);
});

test('the page language falls back to the browser, then to German', async () => {
  const viaNavigator = page({ lang: null, reply: (cmd, payload) => answer(payload) });
  await viaNavigator.bridge().run({ id: 'a', tool: 'local_open_file' });
  assert.equal(viaNavigator.calls[0].payload.args.lang, 'en');
});

test('documents of other origins get no bridge', () => {
  for (const origin of ['https://login.example.org', 'https://dorv.example.org:8443', 'http://dorv.example.org', 'null']) {
    const p = page({ origin });
    assert.equal(p.bridge(), undefined, origin);
    assert.equal(p.ctx.__HALVRIN_LOCAL_ACTIONS_ORIGIN__, PORTAL, 'the marker is there all the same');
    assert.deepEqual(p.events, []);
    assert.equal(p.listeners.length, 0);
  }
  // Without the marker (the executor is off) nothing happens at all.
  const off = page({ expected: null });
  assert.equal(off.ctx.HalvrinDesktop.localActions, undefined);
  // An empty marker names no origin.
  assert.equal(page({ expected: '' }).bridge(), undefined);
});

test('a sandboxed document of the portal address is no portal document', () => {
  const p = page({ origin: 'null', locationOrigin: PORTAL });
  assert.equal(p.bridge(), undefined);
  assert.equal(page({ origin: PORTAL, locationOrigin: PORTAL }).bridge() !== undefined, true);
});

test('without the framework object the bridge tries once more when the content is loaded', () => {
  const p = page({ api: false });
  assert.equal(p.bridge(), undefined);
  assert.equal(p.listeners.length, 1);
  assert.equal(p.listeners[0].type, 'DOMContentLoaded');
  assert.deepEqual(plain(p.listeners[0].options), { once: true });
  p.addApi();
  p.fire('DOMContentLoaded');
  assert.ok(p.bridge());
  assert.deepEqual(p.events, ['halvrin:local-actions-ready']);

  // Still missing then: no bridge, and no further attempts.
  const q = page({ api: false });
  q.fire('DOMContentLoaded');
  assert.equal(q.bridge(), undefined);
  assert.equal(q.listeners.length, 1);

  // A document already loaded gets its second attempt at once.
  const r = page({ api: false, readyState: 'complete' });
  assert.equal(r.listeners.length, 0);
  assert.equal(r.bridge(), undefined);
});

test('an existing bridge is kept', () => {
  const p = page();
  const first = p.bridge();
  vm.runInContext(bridgeText, p.ctx);
  assert.equal(p.bridge(), first);
  assert.deepEqual(p.events, ['halvrin:local-actions-ready']);
});
