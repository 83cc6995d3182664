// Device status logic of the hub: the logon service's answer (as the core's
// device_status hands it on) turned into a level, the texts the device view
// and the tray show in German and English, and the values the tray is told.
// No native call: loaded by the page and by Node's test runner alike.
//
// What the hub reads of the service's object: "compliant" (true or false),
// "checks" (a list of {"name", "label", "ok", "severity", "message"}) and
// "checked_at" (a time text). Every other member is left alone.
(function (root) {
  'use strict';

  var LEVELS = ['ok', 'warn', 'error', 'unknown'];
  var REFRESH_MS = 30000;
  var MAX_CHECKS = 64;
  var MAX_TEXT = 200;

  var TEXTS = {
    de: {
      ok: { title: 'Gerät ist geschützt', menu: 'Gerät: geschützt',
            detail: 'Alle Prüfungen des Anmeldedienstes sind bestanden.' },
      warn: { title: 'Gerät braucht Aufmerksamkeit', menu: 'Gerät: Hinweise',
              detail: 'Einige Prüfungen sind nicht bestanden. Das Gerät ist weiter nutzbar.' },
      error: { title: 'Gerät erfüllt die Vorgaben nicht', menu: 'Gerät: nicht konform',
               detail: 'Das Gerät erfüllt die Vorgaben der Organisation nicht. Bitte die markierten Punkte beheben.' },
      unknown: { title: 'Gerätestatus unbekannt', menu: 'Gerät: unbekannt',
                 detail: 'Der Anmeldedienst hat keinen Status geliefert.' },
      passed: 'bestanden',
      failed: 'nicht bestanden',
      checkedAt: 'Geprüft: '
    },
    en: {
      ok: { title: 'Device is protected', menu: 'Device: protected',
            detail: 'Every check of the logon service has passed.' },
      warn: { title: 'Device needs attention', menu: 'Device: attention',
              detail: 'Some checks have not passed. The device can still be used.' },
      error: { title: 'Device does not meet the requirements', menu: 'Device: not compliant',
               detail: 'The device does not meet the organisation\'s requirements. Please fix the marked items.' },
      unknown: { title: 'Device status unknown', menu: 'Device: unknown',
                 detail: 'The logon service has not reported a status.' },
      passed: 'passed',
      failed: 'not passed',
      checkedAt: 'Checked: '
    }
  };

  function lang(l) {
    return l === 'en' ? 'en' : 'de';
  }

  function text(v) {
    if (typeof v !== 'string') return '';
    var t = v.replace(/[\u0000-\u001f\u007f-\u009f]+/g, ' ').trim();
    return t.length > MAX_TEXT ? t.slice(0, MAX_TEXT) : t;
  }

  function checksOf(status) {
    if (!status || !Array.isArray(status.checks)) return [];
    var out = [];
    for (var i = 0; i < status.checks.length && out.length < MAX_CHECKS; i++) {
      var c = status.checks[i];
      if (!c || typeof c !== 'object' || typeof c.ok !== 'boolean') continue;
      var name = text(c.label) || text(c.name);
      if (!name) continue;
      out.push({ name: name, ok: c.ok, severe: c.severity === 'error' || c.severity === 'critical', message: text(c.message) });
    }
    return out;
  }

  // "ok", "warn", "error" or "unknown" for a DeviceStatusReply.
  function deviceLevel(reply) {
    if (!reply || reply.available !== true || !reply.status || typeof reply.status !== 'object' ||
        Array.isArray(reply.status)) {
      return 'unknown';
    }
    var checks = checksOf(reply.status);
    var failing = checks.filter(function (c) { return !c.ok; });
    if (reply.status.compliant === false || failing.some(function (c) { return c.severe; })) return 'error';
    if (failing.length > 0) return 'warn';
    if (reply.status.compliant === true || checks.length > 0) return 'ok';
    return 'unknown';
  }

  // What the device view shows and what the tray is told, in language `l`
  // ("de" or "en"): {level, title, detail, error, checks, checkedAt,
  // tray: {level, tooltip, menu}}. `error` is the core's own text when the
  // service could not be read.
  function deviceView(reply, l) {
    var t = TEXTS[lang(l)];
    var level = deviceLevel(reply);
    var checks = level === 'unknown' ? [] : checksOf(reply.status);
    var failing = checks.filter(function (c) { return !c.ok; }).map(function (c) { return c.name; });
    var tooltip = t[level].title + (failing.length ? ': ' + failing.join(', ') : '');
    var error = null;
    if (reply && reply.available !== true && typeof reply.error === 'string') error = reply.error;
    var checkedAt = level !== 'unknown' ? text(reply.status.checked_at) : '';
    return {
      level: level,
      title: t[level].title,
      detail: t[level].detail,
      error: error,
      checks: checks.map(function (c) {
        return { name: c.name, ok: c.ok, severe: c.severe, message: c.message, state: c.ok ? t.passed : t.failed };
      }),
      checkedAt: checkedAt ? t.checkedAt + checkedAt : '',
      tray: { level: level, tooltip: tooltip, menu: t[level].menu }
    };
  }

  // Whether the tray must be told `next` after it was last told `previous`
  // (null before the first time): only when level, tooltip or menu differ.
  function trayChanged(previous, next) {
    if (!next) return false;
    if (!previous) return true;
    return previous.level !== next.level || previous.tooltip !== next.tooltip || previous.menu !== next.menu;
  }

  var deviceCore = {
    LEVELS: LEVELS,
    REFRESH_MS: REFRESH_MS,
    TEXTS: TEXTS,
    deviceLevel: deviceLevel,
    deviceView: deviceView,
    trayChanged: trayChanged
  };

  if (root && root.__HALVRIN__) (root.__HALVRIN__.hub = root.__HALVRIN__.hub || {}).deviceCore = deviceCore;
  if (typeof module === 'object' && module.exports) module.exports = deviceCore;
})(typeof window === 'object' ? window : undefined);
