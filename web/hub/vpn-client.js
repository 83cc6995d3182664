// The VPN view: reads the state with vpn_status, connects with vpn_connect
// (the two switches give exitNode and preferProxy), disconnects, and
// switches the web-proxy exit node of a running connection. One call at a
// time: every button waits while one runs, and a refusal shows the core's
// own words.
(function () {
  'use strict';

  var H = window.__HALVRIN__;
  var hub = H && H.hub;
  if (!hub || !hub.vpnCore) return;
  var core = hub.vpnCore;
  var $ = function (id) { return document.getElementById(id); };

  var status = null;
  var busy = null;
  var error = null;

  function lang() {
    return hub.lang ? hub.lang() : 'de';
  }

  function render() {
    var card = $('vpn-card');
    if (!card) return;
    var v = core.vpnView(status, lang(), busy);
    card.setAttribute('data-level', !status ? 'pending' : v.connected ? 'ok' : 'idle');
    card.setAttribute('data-mode', v.mode);
    $('nav-vpn-dot').setAttribute('data-level', v.connected ? 'ok' : 'unknown');
    $('vpn-state').textContent = v.state;
    $('vpn-hint').textContent = v.hint;
    $('vpn-managed').hidden = !v.managed;
    $('vpn-managed').textContent = v.managed;
    var dl = $('vpn-details');
    dl.textContent = '';
    v.details.forEach(function (d) {
      var row = document.createElement('div');
      var dt = document.createElement('dt');
      dt.textContent = d[0];
      var dd = document.createElement('dd');
      dd.textContent = d[1];
      row.appendChild(dt);
      row.appendChild(dd);
      dl.appendChild(row);
    });
    $('vpn-busy').textContent = v.busyText;
    card.setAttribute('aria-busy', busy ? 'true' : 'false');
    // Connected, taking the connection down is the step at hand.
    $('vpn-connect').disabled = !v.canConnect;
    $('vpn-connect').classList.toggle('primary', !v.connected);
    if (hub.t) $('vpn-connect').textContent = hub.t(v.connected ? 'reconnect' : 'connect');
    $('vpn-disconnect').disabled = !v.canDisconnect;
    $('vpn-disconnect').classList.toggle('primary', v.connected);
    $('vpn-buttons').classList.toggle('connected', v.connected);
    $('vpn-exit').disabled = !v.canSwitchExit;
    $('vpn-proxy').disabled = !v.canConnect;
    if (status && v.connected) $('vpn-exit').checked = v.exitOn;
    var e = $('vpn-error');
    e.hidden = !error;
    e.textContent = error || '';
  }

  // Runs one command; the view shows what it is doing and then its answer.
  function run(kind, command, args) {
    if (busy) return Promise.resolve(null);
    busy = kind;
    if (kind !== 'status') error = null;
    render();
    // Let the busy state paint before the core holds its main thread.
    return new Promise(function (r) { setTimeout(r, 30); }).then(function () {
      return H.core.invoke(command, args || {});
    }).then(function (s) {
      status = s;
      return s;
    }, function (e) {
      error = core.errorText(e);
      return null;
    }).then(function (s) {
      busy = null;
      render();
      return s;
    });
  }

  function refresh() {
    return run('status', 'vpn_status');
  }

  function connect() {
    return run('connect', 'vpn_connect', core.connectArgs($('vpn-exit').checked, $('vpn-proxy').checked));
  }

  function disconnect() {
    return run('disconnect', 'vpn_disconnect');
  }

  function switchExit(on) {
    // Before a connection the switch only says what the next connect asks for.
    if (!status || status.connected !== true) return Promise.resolve(null);
    return run('exit', 'vpn_set_exit_node', { enabled: on }).then(function (s) {
      if (!s) $('vpn-exit').checked = !on;
      return s;
    });
  }

  if ($('vpn-card')) {
    $('vpn-connect').addEventListener('click', connect);
    $('vpn-disconnect').addEventListener('click', disconnect);
    $('vpn-exit').addEventListener('change', function (e) { switchExit(e.target.checked); });
  }

  hub.vpn = { refresh: refresh, connect: connect, disconnect: disconnect, setExitNode: switchExit, render: render };
})();
