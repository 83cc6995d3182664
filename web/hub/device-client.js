// The device view: asks the core for the device status at start, every 30
// seconds and when the person asks, shows it, and tells the tray only when
// its level, tooltip or menu line change. The tray's "Gerät" entry sends
// "open-device-view", which shows this view.
(function () {
  'use strict';

  var H = window.__HALVRIN__;
  var hub = H && H.hub;
  if (!hub || !hub.deviceCore) return;
  var core = hub.deviceCore;
  var $ = function (id) { return document.getElementById(id); };

  var reply = null;
  var readAt = null;
  var told = null;
  var timer = null;
  var running = null;

  function lang() {
    return hub.lang ? hub.lang() : 'de';
  }

  function render() {
    var card = $('device-card');
    if (!card) return;
    var l = lang();
    var v = core.deviceView(reply, l);
    card.setAttribute('data-level', reply ? v.level : 'pending');
    $('nav-device-dot').setAttribute('data-level', v.level);
    $('device-title').textContent = reply ? v.title : (hub.t ? hub.t('devicePending') : '');
    $('device-detail').textContent = reply ? v.detail : '';
    var error = $('device-error');
    error.hidden = !v.error;
    error.textContent = v.error || '';
    var list = $('device-checks');
    list.textContent = '';
    v.checks.forEach(function (c) {
      var li = document.createElement('li');
      li.className = c.ok ? 'check ok' : c.severe ? 'check error' : 'check warn';
      var name = document.createElement('span');
      name.className = 'check-name';
      name.textContent = c.name;
      var state = document.createElement('span');
      state.className = 'check-state';
      state.textContent = c.state;
      li.appendChild(name);
      li.appendChild(state);
      if (c.message) {
        var msg = document.createElement('span');
        msg.className = 'check-message';
        msg.textContent = c.message;
        li.appendChild(msg);
      }
      list.appendChild(li);
    });
    var updated = v.checkedAt;
    if (!updated && readAt && hub.t) {
      updated = hub.t('updatedAt', readAt.toLocaleTimeString(l === 'en' ? 'en-GB' : 'de-DE'));
    }
    $('device-updated').textContent = updated;
    tellTray(reply ? v.tray : null);
  }

  function tellTray(values) {
    if (!core.trayChanged(told, values)) return;
    var sent = values;
    told = sent;
    H.core.invoke('tray_device_status', { level: sent.level, tooltip: sent.tooltip, menu: sent.menu })
      .catch(function () {
        // The tray was not ready: tell it again with the next answer.
        if (told === sent) told = null;
      });
  }

  function refresh() {
    if (running) return running;
    var button = $('device-refresh');
    if (button) button.disabled = true;
    running = H.core.invoke('device_status', {}).then(function (r) {
      reply = r;
    }, function (e) {
      reply = { available: false, status: null, error: hub.vpnCore ? hub.vpnCore.errorText(e) : String(e) };
    }).then(function () {
      readAt = new Date();
      running = null;
      if (button) button.disabled = false;
      render();
    });
    return running;
  }

  function start() {
    if (timer !== null) return;
    render();
    refresh();
    timer = setInterval(refresh, core.REFRESH_MS);
  }

  var refreshButton = $('device-refresh');
  if (refreshButton) refreshButton.addEventListener('click', function () { refresh(); });

  H.event.listen('open-device-view', function () {
    if (!hub.app) return;
    hub.app.showView('device', true);
    hub.app.raise();
    refresh();
  }).catch(function () { /* events not granted: the view stays reachable by its tab */ });

  hub.device = { start: start, refresh: refresh, render: render };
})();
