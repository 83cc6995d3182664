// VPN view logic of the hub: a VpnStatus of the core turned into the state,
// details and the buttons' states the view shows, in German and English.
// Errors are shown as the core words them. No native call: loaded by the
// page and by Node's test runner alike.
(function (root) {
  'use strict';

  var TEXTS = {
    de: {
      disconnected: 'Getrennt',
      'full-tunnel': 'Verbunden – voller Tunnel',
      proxy: 'Verbunden – lokaler Proxy',
      unknown: 'Status unbekannt',
      hintDisconnected: 'Das Gerät ist nicht mit dem Netz der Organisation verbunden.',
      'hint-full-tunnel': 'Der gesamte Verkehr läuft über den VPN-Dienst dieses Rechners.',
      hintProxy: 'Programme erreichen das Netz der Organisation über den lokalen Proxy {}.',
      managed: 'Die IT verwaltet das Mesh auf diesem Rechner.',
      meshIp: 'Mesh-Adresse',
      exitNode: 'Web-Proxy',
      proxyListen: 'Lokaler Proxy',
      mode: 'Modus',
      on: 'an',
      off: 'aus',
      busy: { status: 'Status wird gelesen …', connect: 'Verbinde …', disconnect: 'Trenne …',
              exit: 'Web-Proxy wird umgeschaltet …' }
    },
    en: {
      disconnected: 'Disconnected',
      'full-tunnel': 'Connected – full tunnel',
      proxy: 'Connected – local proxy',
      unknown: 'Status unknown',
      hintDisconnected: 'This device is not connected to the organisation\'s network.',
      'hint-full-tunnel': 'All traffic goes through this computer\'s VPN service.',
      hintProxy: 'Programs reach the organisation\'s network through the local proxy {}.',
      managed: 'IT manages the mesh on this computer.',
      meshIp: 'Mesh address',
      exitNode: 'Web proxy',
      proxyListen: 'Local proxy',
      mode: 'Mode',
      on: 'on',
      off: 'off',
      busy: { status: 'Reading the status …', connect: 'Connecting …', disconnect: 'Disconnecting …',
              exit: 'Switching the web proxy …' }
    }
  };

  function lang(l) {
    return l === 'en' ? 'en' : 'de';
  }

  // The view of `status` (a VpnStatus, or null before the first answer) in
  // language `l`, while `busy` names the call that runs ("status",
  // "connect", "disconnect", "exit") or is null: {state, connected, mode,
  // hint, managed, details: [[label, value]…], exitOn, busyText,
  // canConnect, canDisconnect, canSwitchExit}.
  function vpnView(status, l, busy) {
    var t = TEXTS[lang(l)];
    var known = !!status && typeof status === 'object' && typeof status.connected === 'boolean';
    var connected = known && status.connected === true;
    var mode = connected && (status.mode === 'full-tunnel' || status.mode === 'proxy') ? status.mode : 'disconnected';
    var state = !known ? t.unknown : t[mode];
    var hint = !known ? '' : mode === 'proxy'
      ? t.hintProxy.replace('{}', status.proxy_listen || '127.0.0.1:1055')
      : mode === 'full-tunnel' ? t['hint-full-tunnel'] : t.hintDisconnected;
    var details = [];
    if (connected) {
      if (typeof status.mesh_ip === 'string') details.push([t.meshIp, status.mesh_ip]);
      details.push([t.exitNode, status.web_proxy_active ? t.on + ' (' + (status.exit_node || '') + ')' : t.off]);
      if (typeof status.proxy_listen === 'string') details.push([t.proxyListen, status.proxy_listen]);
    }
    var idle = !busy;
    return {
      state: state,
      connected: connected,
      mode: mode,
      hint: hint,
      managed: known && status.managed === true ? t.managed : '',
      details: details,
      exitOn: connected && status.web_proxy_active === true,
      busyText: busy ? t.busy[busy] || '' : '',
      canConnect: idle,
      canDisconnect: idle && connected,
      canSwitchExit: idle
    };
  }

  // The arguments of vpn_connect from the two switches of the view.
  function connectArgs(exitNode, preferProxy) {
    return { exitNode: exitNode === true, preferProxy: preferProxy === true };
  }

  // A rejection of the core as the view shows it: its own text, unchanged.
  function errorText(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    try {
      return JSON.stringify(reason);
    } catch (e) {
      return String(reason);
    }
  }

  var vpnCore = {
    TEXTS: TEXTS,
    vpnView: vpnView,
    connectArgs: connectArgs,
    errorText: errorText
  };

  if (root && root.__HALVRIN__) (root.__HALVRIN__.hub = root.__HALVRIN__.hub || {}).vpnCore = vpnCore;
  if (typeof module === 'object' && module.exports) module.exports = vpnCore;
})(typeof window === 'object' ? window : undefined);
