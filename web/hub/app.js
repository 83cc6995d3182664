// The hub's controller: the views and their navigation, the connection to
// the organisation's server, enrollment, settings, the about box, and what
// bus events and links ask of the hub. The device, VPN, bus, link and
// meeting parts wire themselves; this file starts them and owns the texts.
(function () {
  'use strict';

  var H = window.__HALVRIN__;
  var hub = H && H.hub;
  var $ = function (id) { return document.getElementById(id); };

  var SETTINGS = 'settings.json';
  var CHECK_PAUSE_MS = 500;
  var VIEWS = ['connect', 'enroll', 'device', 'vpn', 'mail', 'settings'];
  // Views a link or a bus event may name, and the view each one shows.
  var LINK_VIEWS = { hub: 'connect', connect: 'connect', server: 'connect', enroll: 'enroll', device: 'device',
                     vpn: 'vpn', settings: 'settings', mail: 'mail' };

  var TEXT = {
    de: {
      skip: 'Zum Inhalt springen', navLabel: 'Bereiche', navConnect: 'Verbindung', navEnroll: 'Geräteanmeldung',
      navDevice: 'Gerät', navMail: 'Mail', navSettings: 'Einstellungen', pillNone: 'Nicht verbunden',
      aboutOpen: 'Über Halvrin', connectTitle: 'Mit der Organisation verbinden',
      connectLead: 'Geben Sie die Adresse des Servers Ihrer Organisation ein. Halvrin prüft sie, sobald Sie eine kurze Pause machen.',
      serverLabel: 'Serveradresse', connect: 'Verbinden',
      serverHint: 'Name des Servers, gern mit Port oder als kopierte Adresse (https://…).',
      connectedTitle: 'Verbunden', factServer: 'Server', factPortal: 'Portal', factPortalState: 'Portal erreichbar',
      factBus: 'Ereignisse', gotoEnroll: 'Gerät anmelden', forgetServer: 'Verbindung trennen',
      enrollTitle: 'Gerät anmelden',
      enrollLead: 'Das Portal Ihrer Organisation stellt diesem Rechner ein Gerätezertifikat aus. Bestätigen Sie die Anmeldung im Fenster, das sich öffnet.',
      enrollStartTitle: 'Neue Anmeldung', deviceNameLabel: 'Gerätename',
      deviceNameHint: 'Buchstaben ohne Umlaute, Ziffern, Punkt und Bindestrich.', enrollStart: 'Anmeldung starten',
      scanTitle: 'Code gescannt?', scanLabel: 'Text des gescannten Codes',
      scanHint: 'Fügen Sie den Text oder Link aus dem QR-Code ein; Halvrin liest den Gerätecode daraus.',
      scanUse: 'Code übernehmen', enrollProgressTitle: 'Anmeldung läuft', enrollCode: 'Gerätecode',
      enrollAddress: 'Zu bestätigen unter', cancel: 'Abbrechen', retry: 'Erneut versuchen',
      deviceTitle: 'Gerätestatus',
      deviceLead: 'Was der Anmeldedienst dieses Rechners meldet. Halvrin fragt alle 30 Sekunden nach.',
      refresh: 'Aktualisieren', vpnTitle: 'VPN', vpnLead: 'Verbindet dieses Gerät mit dem Netz Ihrer Organisation.',
      vpnExit: 'Web-Proxy der Organisation nutzen',
      vpnExitHint: 'Der Internetverkehr geht über den Exit-Knoten der Organisation.',
      vpnProxy: 'Nur lokalen Proxy verwenden', vpnProxyHint: 'Kein Systemtunnel: Programme nutzen 127.0.0.1:1055.',
      disconnect: 'Trennen', reconnect: 'Neu verbinden', mailTitle: 'Mail',
      mailLead: 'E-Mail, Kalender und Kontakte laufen im Hauptfenster von Halvrin.',
      mailCardTitle: 'Posteingang öffnen',
      mailCardText: 'Das Hauptfenster kommt nach vorn, auch wenn es im Infobereich wartet.', mailOpen: 'Mail öffnen',
      settingsTitle: 'Einstellungen', settingsLead: 'Änderungen gelten sofort und werden gespeichert.',
      setTray: 'Beim Schließen im Infobereich weiterlaufen',
      setTrayHint: 'Das Hauptfenster verschwindet in den Infobereich statt sich zu schließen.',
      setAutostart: 'Bei der Anmeldung starten',
      setAutostartHint: 'Halvrin startet still im Infobereich, wenn Sie sich am Rechner anmelden.',
      setNotify: 'Benachrichtigungen anzeigen', setNotifyHint: 'Neue E-Mails, Besprechungen und Hinweise der Organisation.',
      setLanguage: 'Sprache', langSystem: 'Wie das System', aboutVersion: 'Version', aboutPlatform: 'Plattform',
      aboutArch: 'Architektur', aboutMobile: 'Mobilgerät', close: 'Schließen', yes: 'ja', no: 'nein',
      stateEmpty: '', stateWaiting: 'Warte auf die Eingabe …', stateChecking: 'Server wird geprüft …',
      stateReachable: 'Server erreichbar.', stateUnreachable: 'Server nicht erreichbar. Adresse und Netz prüfen.',
      stateError: 'Prüfung fehlgeschlagen: {}',
      reasonInvalid: 'Das ist keine gültige Serveradresse.',
      reasonInsecure: 'Nicht erlaubt: Halvrin verbindet sich nur verschlüsselt (https).',
      reasonScheme: 'Nicht erlaubt: nur https-Adressen.',
      reasonDomain: 'Nicht erlaubt: {} gehört zu keiner Domain, mit der Halvrin arbeitet.',
      portalChecking: 'wird geprüft …', portalYes: 'ja', portalNo: 'nein', portalError: 'Prüfung fehlgeschlagen: {}',
      busStopped: 'aus', busConnecting: 'verbinde …', busOpen: 'verbunden', busWaiting: 'neuer Versuch in {} s',
      pillConnected: 'Verbunden', pillReconnect: 'Verbindung unterbrochen',
      needServer: 'Bitte zuerst mit dem Server der Organisation verbinden.',
      nameEmpty: 'Bitte einen Gerätenamen eingeben.',
      nameAscii: 'Der Gerätename darf nur Buchstaben ohne Umlaute, Ziffern und Zeichen wie Punkt und Bindestrich enthalten.',
      nameLong: 'Der Gerätename ist zu lang.',
      scanNone: 'In diesem Text steht kein Gerätecode.', enrollStarting: 'Anmeldung wird gestartet …',
      enrollStartFailed: 'Die Anmeldung konnte nicht starten: {}',
      'awaiting-user': 'Bitte die Anmeldung im geöffneten Fenster bestätigen.',
      'awaiting-csr': 'Bestätigt. Das Zertifikat wird ausgestellt …',
      enrollWaiting: 'Warte auf das Portal …', enrollOther: 'Das Portal meldet: {}',
      enrollRejected: 'Abfrage fehlgeschlagen: {}', enrollReady: 'Das Gerät ist angemeldet.',
      enrollReadyUser: 'Das Gerät ist für {} angemeldet.', enrollError: 'Die Anmeldung ist fehlgeschlagen: {}',
      enrollErrorPlain: 'Die Anmeldung ist fehlgeschlagen.',
      enrollTimeout: 'Das Portal hat in drei Minuten nicht geantwortet. Bitte erneut versuchen.',
      enrollCancelled: 'Anmeldung abgebrochen.', badgeRunning: 'läuft', badgeReady: 'fertig', badgeFailed: 'gestoppt',
      saved: 'Gespeichert.', saveFailed: 'Nicht gespeichert: {}',
      notifyDenied: 'Dieses System zeigt keine Benachrichtigungen an.', autostartFailed: 'Autostart: {}',
      meetingRefused: 'Diese Besprechungsadresse ist nicht erlaubt.', bridgeMissing: 'Halvrin-Kern nicht erreichbar.',
      devicePending: 'Status wird gelesen …', updatedAt: 'Zuletzt gelesen: {}'
    },
    en: {
      skip: 'Skip to content', navLabel: 'Sections', navConnect: 'Connection', navEnroll: 'Enrollment',
      navDevice: 'Device', navMail: 'Mail', navSettings: 'Settings', pillNone: 'Not connected',
      aboutOpen: 'About Halvrin', connectTitle: 'Connect to your organisation',
      connectLead: 'Enter the address of your organisation\'s server. Halvrin checks it as soon as you pause.',
      serverLabel: 'Server address', connect: 'Connect',
      serverHint: 'The server\'s name, with a port or as a copied address (https://…) if you like.',
      connectedTitle: 'Connected', factServer: 'Server', factPortal: 'Portal', factPortalState: 'Portal reachable',
      factBus: 'Events', gotoEnroll: 'Enroll this device', forgetServer: 'Disconnect',
      enrollTitle: 'Enroll this device',
      enrollLead: 'Your organisation\'s portal issues a device certificate to this computer. Confirm the enrollment in the window that opens.',
      enrollStartTitle: 'New enrollment', deviceNameLabel: 'Device name',
      deviceNameHint: 'Letters without accents, digits, dot and hyphen.', enrollStart: 'Start enrollment',
      scanTitle: 'Scanned a code?', scanLabel: 'Text of the scanned code',
      scanHint: 'Paste the text or link from the QR code; Halvrin reads the device code from it.',
      scanUse: 'Use this code', enrollProgressTitle: 'Enrollment in progress', enrollCode: 'Device code',
      enrollAddress: 'Confirm at', cancel: 'Cancel', retry: 'Try again', deviceTitle: 'Device status',
      deviceLead: 'What this computer\'s logon service reports. Halvrin asks every 30 seconds.',
      refresh: 'Refresh', vpnTitle: 'VPN', vpnLead: 'Connects this device to your organisation\'s network.',
      vpnExit: 'Use the organisation\'s web proxy',
      vpnExitHint: 'Internet traffic goes through the organisation\'s exit node.',
      vpnProxy: 'Local proxy only', vpnProxyHint: 'No system tunnel: programs use 127.0.0.1:1055.',
      disconnect: 'Disconnect', reconnect: 'Reconnect', mailTitle: 'Mail', mailLead: 'Mail, calendar and contacts run in Halvrin\'s main window.',
      mailCardTitle: 'Open your inbox', mailCardText: 'The main window comes to the front, even from the tray.',
      mailOpen: 'Open mail', settingsTitle: 'Settings', settingsLead: 'Changes apply at once and are saved.',
      setTray: 'Keep running in the tray when closed',
      setTrayHint: 'Closing the main window hides it in the tray instead of ending it.',
      setAutostart: 'Start at login', setAutostartHint: 'Halvrin starts quietly in the tray when you log in.',
      setNotify: 'Show notifications', setNotifyHint: 'New mail, meetings and notices from your organisation.',
      setLanguage: 'Language', langSystem: 'Same as the system', aboutVersion: 'Version',
      aboutPlatform: 'Platform', aboutArch: 'Architecture', aboutMobile: 'Mobile device', close: 'Close',
      yes: 'yes', no: 'no',
      stateEmpty: '', stateWaiting: 'Waiting for you to finish …', stateChecking: 'Checking the server …',
      stateReachable: 'Server reachable.', stateUnreachable: 'Server not reachable. Check the address and the network.',
      stateError: 'Check failed: {}', reasonInvalid: 'This is not a valid server address.',
      reasonInsecure: 'Not allowed: Halvrin only connects encrypted (https).',
      reasonScheme: 'Not allowed: https addresses only.',
      reasonDomain: 'Not allowed: {} is not in a domain Halvrin works with.',
      portalChecking: 'checking …', portalYes: 'yes', portalNo: 'no', portalError: 'Check failed: {}',
      busStopped: 'off', busConnecting: 'connecting …', busOpen: 'connected', busWaiting: 'next try in {} s',
      pillConnected: 'Connected', pillReconnect: 'Connection interrupted',
      needServer: 'Please connect to your organisation\'s server first.', nameEmpty: 'Please enter a device name.',
      nameAscii: 'The device name may only hold letters without accents, digits and signs such as dot and hyphen.',
      nameLong: 'The device name is too long.', scanNone: 'This text holds no device code.',
      enrollStarting: 'Starting the enrollment …', enrollStartFailed: 'The enrollment could not start: {}',
      'awaiting-user': 'Please confirm the enrollment in the window that opened.',
      'awaiting-csr': 'Confirmed. The certificate is being issued …', enrollWaiting: 'Waiting for the portal …',
      enrollOther: 'The portal reports: {}', enrollRejected: 'Query failed: {}',
      enrollReady: 'This device is enrolled.', enrollReadyUser: 'This device is enrolled for {}.',
      enrollError: 'The enrollment failed: {}', enrollErrorPlain: 'The enrollment failed.',
      enrollTimeout: 'The portal has not answered in three minutes. Please try again.',
      enrollCancelled: 'Enrollment cancelled.', badgeRunning: 'running', badgeReady: 'done', badgeFailed: 'stopped',
      saved: 'Saved.', saveFailed: 'Not saved: {}', notifyDenied: 'This system shows no notifications.',
      autostartFailed: 'Start at login: {}', meetingRefused: 'This meeting address is not allowed.',
      bridgeMissing: 'Halvrin core not reachable.', devicePending: 'Reading the status …',
      updatedAt: 'Last read: {}'
    }
  };

  var settings = { minimize_to_tray: true, start_at_login: false, notifications: true, language: 'system',
                   server_url: null, enrolled: false };
  var lang = 'de';
  var view = 'connect';
  var server = null;           // the connected server: a parseServerAddress result
  var checkTimer = null;
  var checkSeq = 0;
  var enrollment = null;       // {portalUrl, deviceCode, state, timer}

  function t(key, arg) {
    var s = TEXT[lang][key];
    if (s === undefined) s = TEXT.de[key] || '';
    return arg === undefined ? s : s.replace('{}', arg);
  }

  function invoke(name, args) {
    return H.core.invoke(name, args || {});
  }

  function errorText(e) {
    return hub.vpnCore.errorText(e);
  }

  function resolveLanguage(setting) {
    if (setting === 'de' || setting === 'en') return setting;
    var system = String(navigator.language || 'de').toLowerCase();
    return system === 'en' || system.indexOf('en-') === 0 ? 'en' : 'de';
  }

  // ------------------------------------------------------------- texts

  function applyTexts() {
    document.documentElement.lang = lang;
    var nodes = document.querySelectorAll('[data-i18n]');
    for (var i = 0; i < nodes.length; i++) nodes[i].textContent = t(nodes[i].getAttribute('data-i18n'));
    nodes = document.querySelectorAll('[data-i18n-aria]');
    for (var j = 0; j < nodes.length; j++) nodes[j].setAttribute('aria-label', t(nodes[j].getAttribute('data-i18n-aria')));
    renderServerPill();
    renderBus();
  }

  var toastTimer = null;
  function toast(message) {
    var el = $('toast');
    el.textContent = message;
    el.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { el.hidden = true; }, 5000);
  }

  // ------------------------------------------------------------- views

  function showView(name, focus) {
    if (VIEWS.indexOf(name) < 0) return;
    view = name;
    VIEWS.forEach(function (v) {
      $('view-' + v).hidden = v !== name;
      var tab = $('tab-' + v);
      if (v === name) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    });
    if (name === 'vpn' && hub.vpn) hub.vpn.refresh();
    if (name === 'enroll') prepareEnroll();
    if (focus) {
      var heading = $('view-' + name).querySelector('h1');
      heading.setAttribute('tabindex', '-1');
      heading.focus();
    }
  }

  function bindNavigation() {
    var tabs = Array.prototype.slice.call(document.querySelectorAll('.nav-item'));
    tabs.forEach(function (tab, i) {
      tab.addEventListener('click', function () {
        var v = tab.getAttribute('data-view');
        if (v === 'mail') openMail();
        showView(v, false);
      });
      tab.addEventListener('keydown', function (e) {
        var next = e.key === 'ArrowDown' ? i + 1 : e.key === 'ArrowUp' ? i - 1 : e.key === 'Home' ? 0
          : e.key === 'End' ? tabs.length - 1 : null;
        if (next === null) return;
        e.preventDefault();
        tabs[(next + tabs.length) % tabs.length].focus();
      });
    });
  }

  // Brings the hub's own window to the front (a link or the tray asked for it).
  function raiseHub() {
    return invoke('open_hub_window').catch(function () { return null; });
  }

  // ------------------------------------------------------------- settings

  function saveSetting(key, value) {
    settings[key] = value;
    if (!H.store) return Promise.resolve();
    return H.store.set({ path: SETTINGS, key: key, value: value })
      .then(function () { return H.store.save({ path: SETTINGS }); })
      .then(function () { $('settings-state').textContent = t('saved'); },
            function (e) { $('settings-state').textContent = t('saveFailed', errorText(e)); });
  }

  function loadSettings() {
    if (!H.store) return Promise.resolve();
    var keys = Object.keys(settings);
    return H.store.load({ path: SETTINGS }).catch(function () { return null; }).then(function () {
      return Promise.all(keys.map(function (k) {
        return H.store.get({ path: SETTINGS, key: k }).then(function (v) { return v; }, function () { return null; });
      }));
    }).then(function (values) {
      keys.forEach(function (k, i) {
        var v = values[i];
        if (v === null || v === undefined) return;
        if (typeof settings[k] === 'boolean' && typeof v === 'boolean') settings[k] = v;
        else if (k === 'language' && (v === 'system' || v === 'de' || v === 'en')) settings[k] = v;
        else if (k === 'server_url' && typeof v === 'string') settings[k] = v;
      });
    });
  }

  function renderSettings() {
    $('set-tray').checked = settings.minimize_to_tray !== false;
    $('set-autostart').checked = settings.start_at_login === true;
    $('set-notify').checked = settings.notifications === true;
    $('set-language').value = settings.language;
  }

  // Start at login is the autostart plug-in's; the stored value follows it.
  function syncAutostart() {
    if (!H.autostart) return Promise.resolve();
    return H.autostart.isEnabled().then(function (on) {
      if (typeof on === 'boolean' && on !== settings.start_at_login) return saveSetting('start_at_login', on);
      return null;
    }, function () { return null; }).then(renderSettings);
  }

  function permissionGranted() {
    if (!H.notification) return Promise.resolve(false);
    return H.notification.isPermissionGranted().then(function (granted) {
      if (granted === true) return true;
      return H.notification.requestPermission().then(function (p) { return p === 'granted'; });
    }).catch(function () { return false; });
  }

  function bindSettings() {
    $('set-tray').addEventListener('change', function (e) { saveSetting('minimize_to_tray', e.target.checked); });
    $('set-autostart').addEventListener('change', function (e) {
      var on = e.target.checked;
      e.target.disabled = true;
      var call = on ? H.autostart.enable() : H.autostart.disable();
      call.then(function () { return saveSetting('start_at_login', on); }, function (err) {
        e.target.checked = !on;
        $('settings-state').textContent = t('autostartFailed', errorText(err));
      }).then(function () { e.target.disabled = false; });
    });
    $('set-notify').addEventListener('change', function (e) {
      var on = e.target.checked;
      if (!on) {
        saveSetting('notifications', false);
        return;
      }
      e.target.disabled = true;
      permissionGranted().then(function (granted) {
        e.target.disabled = false;
        if (!granted) {
          e.target.checked = false;
          $('settings-state').textContent = t('notifyDenied');
          return saveSetting('notifications', false);
        }
        return saveSetting('notifications', true);
      });
    });
    $('set-language').addEventListener('change', function (e) {
      saveSetting('language', e.target.value);
      lang = resolveLanguage(e.target.value);
      applyTexts();
      refreshTexts();
    });
  }

  // What every part shows again in the new language.
  function refreshTexts() {
    if (hub.device) hub.device.render();
    if (hub.vpn) hub.vpn.render();
    renderServerState(lastServerState.state, lastServerState.arg);
    renderEnrollment();
  }

  function notify(title, body) {
    if (!settings.notifications || !H.notification) return Promise.resolve(false);
    return permissionGranted().then(function (granted) {
      if (!granted) return false;
      return H.notification.notify({ title: title, body: body || '' }).then(function () { return true; },
        function () { return false; });
    });
  }

  // ------------------------------------------------------------- server

  var lastServerState = { state: 'idle', arg: undefined };
  function renderServerState(state, arg) {
    lastServerState = { state: state, arg: arg };
    var line = $('server-state');
    line.setAttribute('data-state', state);
    var text = {
      idle: '', waiting: t('stateWaiting'), checking: t('stateChecking'), reachable: t('stateReachable'),
      unreachable: t('stateUnreachable'), error: t('stateError', arg), invalid: t('reasonInvalid'),
      insecure: t('reasonInsecure'), scheme: t('reasonScheme'), domain: t('reasonDomain', arg)
    }[state];
    line.textContent = text || '';
  }

  function refusal(parsed) {
    if (parsed.reason === 'empty') return { state: 'idle' };
    if (parsed.reason === 'domain') return { state: 'domain', arg: parsed.host || $('server-address').value.trim() };
    return { state: parsed.reason };
  }

  // Asks the core whether `origin` is the organisation's server; a later
  // question makes the answer of an earlier one count for nothing.
  function checkServer(origin) {
    var seq = ++checkSeq;
    renderServerState('checking');
    return invoke('check_server', { url: origin }).then(function (ok) {
      if (seq !== checkSeq) return null;
      renderServerState(ok === true ? 'reachable' : 'unreachable');
      return ok === true;
    }, function (e) {
      if (seq !== checkSeq) return null;
      renderServerState('error', errorText(e));
      return false;
    });
  }

  function onServerInput() {
    clearTimeout(checkTimer);
    checkTimer = null;
    checkSeq += 1;
    var parsed = hub.enrollCore.parseServerAddress($('server-address').value);
    if (!parsed.ok) {
      var r = refusal(parsed);
      renderServerState(r.state, r.arg);
      return;
    }
    renderServerState('waiting');
    // One check once the person pauses, never one per key.
    checkTimer = setTimeout(function () {
      checkTimer = null;
      checkServer(parsed.origin);
    }, CHECK_PAUSE_MS);
  }

  function connectServer() {
    clearTimeout(checkTimer);
    checkTimer = null;
    var parsed = hub.enrollCore.parseServerAddress($('server-address').value);
    if (!parsed.ok) {
      var r = refusal(parsed);
      renderServerState(r.state === 'idle' ? 'invalid' : r.state, r.arg);
      $('server-address').focus();
      return Promise.resolve(false);
    }
    $('connect-button').disabled = true;
    return checkServer(parsed.origin).then(function (ok) {
      $('connect-button').disabled = false;
      if (!ok) return false;
      setConnected(parsed);
      saveSetting('server_url', parsed.origin);
      return true;
    });
  }

  function setConnected(parsed) {
    server = parsed;
    var portal = hub.enrollCore.portalAddress(parsed);
    $('connected-card').hidden = false;
    $('connected-server').textContent = parsed.origin;
    $('connected-portal').textContent = portal;
    $('enroll-portal').textContent = portal;
    $('portal-state').textContent = t('portalChecking');
    invoke('check_url', { url: portal }).then(function (ok) {
      $('portal-state').textContent = ok === true ? t('portalYes') : t('portalNo');
    }, function (e) {
      $('portal-state').textContent = t('portalError', errorText(e));
    });
    if (hub.bus) hub.bus.start(parsed.origin);
    renderServerPill();
  }

  function forgetServer() {
    server = null;
    if (hub.bus) hub.bus.stop();
    $('connected-card').hidden = true;
    $('enroll-portal').textContent = '–';
    saveSetting('server_url', null);
    renderServerPill();
  }

  var busState = 'stopped';
  var busWait = 0;
  function renderBus() {
    var badge = $('bus-badge');
    badge.setAttribute('data-state', busState);
    var text = busState === 'open' ? t('busOpen') : busState === 'connecting' ? t('busConnecting')
      : busState === 'waiting' ? t('busWaiting', String(Math.round(busWait / 1000))) : t('busStopped');
    badge.textContent = text;
    $('bus-state').textContent = text;
    renderServerPill();
  }

  function renderServerPill() {
    var pill = $('server-pill');
    if (!server) {
      pill.setAttribute('data-state', 'none');
      $('server-pill-text').textContent = t('pillNone');
      return;
    }
    pill.setAttribute('data-state', busState === 'waiting' ? 'warn' : 'ok');
    $('server-pill-text').textContent = (busState === 'waiting' ? t('pillReconnect') : t('pillConnected')) +
      ' · ' + server.host;
  }

  function bindServer() {
    $('server-address').addEventListener('input', onServerInput);
    $('server-form').addEventListener('submit', function (e) {
      e.preventDefault();
      connectServer();
    });
    $('disconnect-server').addEventListener('click', forgetServer);
    $('goto-enroll').addEventListener('click', function () { showView('enroll', true); });
  }

  // ------------------------------------------------------------- enrollment

  var defaultName = null;
  function prepareEnroll() {
    if (defaultName !== null || $('device-name').value) return;
    defaultName = '';
    var user = H.core.invoke('plugin:path|resolve_directory', { directory: 'home' }).then(function (p) {
      return typeof p === 'string' ? p.replace(/\/+$/, '').split('/').pop() : '';
    }, function () { return ''; });
    Promise.all([user, invoke('get_system_info').catch(function () { return {}; })]).then(function (r) {
      defaultName = hub.enrollCore.defaultDeviceName({ user: r[0], platform: r[1].platform, arch: r[1].arch });
      if (!$('device-name').value) $('device-name').value = defaultName;
    });
  }

  function stopPolling() {
    if (enrollment && enrollment.timer) clearTimeout(enrollment.timer);
    if (enrollment) enrollment.timer = null;
  }

  function renderEnrollment() {
    var card = $('enroll-progress-card');
    if (!enrollment) {
      card.hidden = true;
      return;
    }
    card.hidden = false;
    var e = enrollment;
    $('enroll-code').textContent = e.deviceCode || '…';
    $('enroll-address').textContent = e.address || e.portalUrl;
    $('enroll-progress').value = Math.round(hub.enrollCore.pollProgress(e.state) * hub.enrollCore.POLL_MAX_TRIES);
    var badge = $('enroll-badge');
    badge.setAttribute('data-state', e.phase);
    badge.textContent = e.phase === 'ready' ? t('badgeReady') : e.phase === 'running' ? t('badgeRunning')
      : t('badgeFailed');
    var status;
    switch (e.phase) {
      case 'starting': status = t('enrollStarting'); break;
      case 'ready': status = e.username ? t('enrollReadyUser', e.username) : t('enrollReady'); break;
      case 'error': status = e.error ? t('enrollError', e.error) : t('enrollErrorPlain'); break;
      case 'timeout': status = t('enrollTimeout'); break;
      case 'cancelled': status = t('enrollCancelled'); break;
      default:
        if (e.rejection) status = t('enrollRejected', e.rejection);
        else if (e.status === 'awaiting-user' || e.status === 'awaiting-csr') status = t(e.status);
        else if (e.status) status = t('enrollOther', e.status);
        else status = t('enrollWaiting');
    }
    var line = $('enroll-status');
    line.textContent = status;
    line.setAttribute('data-state', e.phase);
    var over = e.phase !== 'running' && e.phase !== 'starting';
    $('enroll-cancel').hidden = over;
    $('enroll-retry').hidden = !over || e.phase === 'ready';
    $('enroll-start').disabled = !over;
    $('scan-use').disabled = !over;
  }

  function schedulePoll() {
    var e = enrollment;
    e.timer = setTimeout(function () { poll(e); }, hub.enrollCore.POLL_INTERVAL_MS);
  }

  function poll(e) {
    e.timer = null;
    invoke('enroll_device_poll', { portalUrl: e.portalUrl, deviceCode: e.deviceCode }).then(function (v) {
      return { ok: true, value: v };
    }, function (err) {
      return { ok: false, error: errorText(err) };
    }).then(function (answer) {
      if (enrollment !== e || e.phase !== 'running') return;
      var step = hub.enrollCore.pollStep(e.state, answer);
      e.state = step.state;
      e.status = step.status;
      e.rejection = answer.ok ? null : step.error;
      if (step.outcome === 'wait') {
        renderEnrollment();
        schedulePoll();
        return;
      }
      e.phase = step.outcome;
      e.error = step.error;
      e.username = step.username;
      renderEnrollment();
      if (step.outcome === 'ready') enrolled();
    });
  }

  function beginPolling(portalUrl, deviceCode, address) {
    stopPolling();
    enrollment = { portalUrl: portalUrl, deviceCode: deviceCode, address: address || portalUrl, phase: 'running',
                   state: null, status: null, rejection: null, timer: null, origin: enrollment && enrollment.origin };
    renderEnrollment();
    schedulePoll();
  }

  function startEnrollment() {
    if (!server) {
      toast(t('needServer'));
      showView('connect', true);
      return;
    }
    var name = $('device-name').value.trim();
    var problem = hub.enrollCore.deviceNameProblem(name);
    if (problem) {
      toast(t({ empty: 'nameEmpty', ascii: 'nameAscii', long: 'nameLong' }[problem]));
      $('device-name').focus();
      return;
    }
    var portalUrl = hub.enrollCore.portalAddress(server);
    stopPolling();
    enrollment = { portalUrl: portalUrl, deviceCode: null, phase: 'starting', state: null, origin: 'start' };
    renderEnrollment();
    var mine = enrollment;
    invoke('enroll_device_start', { portalUrl: portalUrl, deviceName: name }).then(function (start) {
      if (enrollment !== mine) return;
      enrollment.origin = 'start';
      beginPolling(portalUrl, start.device_code, start.portal_url);
    }, function (err) {
      if (enrollment !== mine) return;
      mine.phase = 'error';
      mine.error = errorText(err);
      renderEnrollment();
    });
  }

  function useScannedCode() {
    var found = hub.enrollCore.parseScannedCode($('scanned-code').value);
    if (!found) {
      toast(t('scanNone'));
      $('scanned-code').focus();
      return;
    }
    var portalUrl = found.portalUrl || (server && hub.enrollCore.portalAddress(server));
    if (!portalUrl) {
      toast(t('needServer'));
      return;
    }
    enrollment = { origin: 'scan' };
    beginPolling(portalUrl, found.deviceCode, portalUrl);
  }

  function enrolled() {
    saveSetting('enrolled', true);
    if (hub.device) hub.device.refresh();
    setTimeout(function () { showView('device', true); }, 600);
  }

  function bindEnrollment() {
    $('enroll-form').addEventListener('submit', function (e) {
      e.preventDefault();
      startEnrollment();
    });
    $('scan-form').addEventListener('submit', function (e) {
      e.preventDefault();
      useScannedCode();
    });
    $('enroll-cancel').addEventListener('click', function () {
      if (!enrollment) return;
      stopPolling();
      enrollment.phase = 'cancelled';
      renderEnrollment();
    });
    $('enroll-retry').addEventListener('click', function () {
      if (enrollment && enrollment.origin === 'scan' && enrollment.deviceCode) {
        beginPolling(enrollment.portalUrl, enrollment.deviceCode, enrollment.address);
      } else {
        startEnrollment();
      }
    });
  }

  // ------------------------------------------------------------- mail, about

  function openMail() {
    $('mail-error').hidden = true;
    return invoke('focus_main_window').catch(function (e) {
      $('mail-error').textContent = errorText(e);
      $('mail-error').hidden = false;
    });
  }

  function openAbout() {
    invoke('get_system_info').then(function (info) {
      $('about-version').textContent = info.app_version;
      $('about-platform').textContent = info.platform;
      $('about-arch').textContent = info.arch;
      $('about-mobile').textContent = info.is_mobile ? t('yes') : t('no');
    }, function (e) {
      $('about-version').textContent = errorText(e);
    });
    var d = $('about');
    if (typeof d.showModal === 'function') d.showModal();
    else d.setAttribute('open', '');
  }

  // ------------------------------------------------------------- links, bus

  // A link's payload (view, entity_type, entity_id, raw) from the deep-link
  // part: the hub shows its own views and the meeting frame; links for the
  // main application's views are its business.
  function handleLink(link) {
    if (!link) return;
    if (link.view === 'meeting') {
      var url = null;
      try {
        url = new URL(link.raw).searchParams.get('url');
      } catch (e) { /* not a URL: nothing to open */ }
      if (url && openMeeting(url, '')) raiseHub();
      return;
    }
    if (link.view === 'about') {
      raiseHub();
      openAbout();
      return;
    }
    var target = LINK_VIEWS[link.view];
    if (!target) return;
    if (target === 'mail') {
      openMail();
      return;
    }
    showView(target, true);
    raiseHub();
  }

  function openMeeting(url, title) {
    if (!hub.meeting) return false;
    var opened = hub.meeting.open(url, title);
    if (!opened) toast(t('meetingRefused'));
    return opened;
  }

  function onBusAction(action) {
    switch (action.kind) {
      case 'notify':
        notify(action.title, action.body);
        break;
      case 'meeting':
        if (openMeeting(action.url, action.title)) notify(action.title, action.url);
        break;
      case 'view':
        if (LINK_VIEWS[action.view] && LINK_VIEWS[action.view] !== 'mail') showView(LINK_VIEWS[action.view], false);
        break;
      case 'device':
        if (hub.device) hub.device.refresh();
        notify(action.title, '');
        break;
      default:
        break;
    }
  }

  // ------------------------------------------------------------- start

  function start() {
    if (!H || !hub || !hub.enrollCore) {
      document.body.setAttribute('data-bridge', 'missing');
      $('server-state').textContent = TEXT.de.bridgeMissing;
      return;
    }
    hub.lang = function () { return lang; };
    hub.t = t;
    hub.app = { showView: showView, handleLink: handleLink, raise: raiseHub, notify: notify,
                view: function () { return view; } };
    bindNavigation();
    bindServer();
    bindEnrollment();
    bindSettings();
    $('mail-open').addEventListener('click', openMail);
    $('about-open').addEventListener('click', openAbout);
    if (hub.bus) {
      hub.bus.onAction(onBusAction);
      hub.bus.onState(function (s, detail) {
        busState = s;
        busWait = detail || 0;
        renderBus();
      });
    }
    lang = resolveLanguage('system');
    applyTexts();
    showView('connect', false);
    loadSettings().then(function () {
      lang = resolveLanguage(settings.language);
      applyTexts();
      renderSettings();
      if (settings.server_url) {
        var parsed = hub.enrollCore.parseServerAddress(settings.server_url);
        if (parsed.ok) {
          $('server-address').value = parsed.origin;
          setConnected(parsed);
        }
      }
      if (settings.enrolled && view === 'connect') showView('device', false);
      if (hub.device) hub.device.start();
      if (hub.vpn) hub.vpn.refresh();
      if (hub.links) hub.links.ready(handleLink);
      document.body.setAttribute('data-ready', 'true');
      return syncAutostart();
    });
  }

  start();
})();
