// The hub's VPN view logic: state texts in both languages, details, and which
// buttons a running call leaves usable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const vpn = require('../../../web/hub/vpn-core.js');

const status = (o) => ({ connected: false, mode: 'disconnected', mesh_ip: null, exit_node: null, proxy_listen: null,
  web_proxy_active: false, managed: false, ...o });

test('state texts in German and English', () => {
  const full = status({ connected: true, mode: 'full-tunnel', mesh_ip: '100.64.0.7' });
  const proxy = status({ connected: true, mode: 'proxy', mesh_ip: '100.64.0.7', proxy_listen: '127.0.0.1:1055' });
  // A proxy status read while the back end is not running: not connected.
  const proxyDown = status({ connected: false, mode: 'disconnected', proxy_listen: '127.0.0.1:1055' });
  const cases = [
    [status({}), 'de', 'Getrennt', 'Das Gerät ist nicht mit dem Netz der Organisation verbunden.'],
    [status({}), 'en', 'Disconnected', 'This device is not connected to the organisation\'s network.'],
    [full, 'de', 'Verbunden – voller Tunnel', 'Der gesamte Verkehr läuft über den VPN-Dienst dieses Rechners.'],
    [full, 'en', 'Connected – full tunnel', 'All traffic goes through this computer\'s VPN service.'],
    [proxy, 'de', 'Verbunden – lokaler Proxy',
      'Programme erreichen das Netz der Organisation über den lokalen Proxy 127.0.0.1:1055.'],
    [proxy, 'en', 'Connected – local proxy',
      'Programs reach the organisation\'s network through the local proxy 127.0.0.1:1055.'],
    [proxyDown, 'de', 'Getrennt', 'Das Gerät ist nicht mit dem Netz der Organisation verbunden.'],
    [null, 'de', 'Status unbekannt', ''],
    [null, 'en', 'Status unknown', ''],
    [{ connected: 'yes' }, 'de', 'Status unbekannt', ''],
  ];
  for (const [s, lang, state, hint] of cases) {
    const v = vpn.vpnView(s, lang, null);
    assert.equal(v.state, state, JSON.stringify(s));
    assert.equal(v.hint, hint, JSON.stringify(s));
  }
  assert.equal(vpn.vpnView(status({ managed: true }), 'de', null).managed, 'Die IT verwaltet das Mesh auf diesem Rechner.');
  assert.equal(vpn.vpnView(status({ managed: true }), 'en', null).managed, 'IT manages the mesh on this computer.');
  assert.equal(vpn.vpnView(status({}), 'en', null).managed, '');
});

test('details of a connection', () => {
  const withExit = status({ connected: true, mode: 'proxy', mesh_ip: '100.64.0.7', exit_node: 'halvrin-webproxy',
    web_proxy_active: true, proxy_listen: '127.0.0.1:1055' });
  assert.deepEqual(vpn.vpnView(withExit, 'de', null).details, [
    ['Mesh-Adresse', '100.64.0.7'], ['Web-Proxy', 'an (halvrin-webproxy)'], ['Lokaler Proxy', '127.0.0.1:1055']]);
  assert.equal(vpn.vpnView(withExit, 'de', null).exitOn, true);
  const plain = status({ connected: true, mode: 'full-tunnel', mesh_ip: '100.64.0.7' });
  assert.deepEqual(vpn.vpnView(plain, 'en', null).details, [['Mesh address', '100.64.0.7'], ['Web proxy', 'off']]);
  assert.equal(vpn.vpnView(plain, 'en', null).exitOn, false);
  assert.deepEqual(vpn.vpnView(status({}), 'de', null).details, []);
});

test('buttons while a call runs', () => {
  const up = status({ connected: true, mode: 'full-tunnel' });
  // [status, busy, canConnect, canDisconnect, canSwitchExit, busy text (en)]
  const cases = [
    [status({}), null, true, false, true, ''],
    [up, null, true, true, true, ''],
    [up, 'connect', false, false, false, 'Connecting …'],
    [up, 'disconnect', false, false, false, 'Disconnecting …'],
    [up, 'exit', false, false, false, 'Switching the web proxy …'],
    [null, 'status', false, false, false, 'Reading the status …'],
  ];
  for (const [s, busy, c, d, e, text] of cases) {
    const v = vpn.vpnView(s, 'en', busy);
    assert.deepEqual([v.canConnect, v.canDisconnect, v.canSwitchExit, v.busyText], [c, d, e, text], String(busy));
  }
  assert.equal(vpn.vpnView(up, 'de', 'connect').busyText, 'Verbinde …');
});

test('connect arguments and the core\'s errors as it words them', () => {
  assert.deepEqual(vpn.connectArgs(true, false), { exitNode: true, preferProxy: false });
  assert.deepEqual(vpn.connectArgs('true', 1), { exitNode: false, preferProxy: false });
  const text = 'Gerät nicht enrollt — bitte zuerst das Enrollment durchführen.';
  assert.equal(vpn.errorText(text), text);
  assert.equal(vpn.errorText(new Error('boom')), 'boom');
  assert.equal(vpn.errorText({ code: 1 }), '{"code":1}');
});
