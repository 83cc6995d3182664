// Enrollment logic of the hub: the server address as a person writes it, the
// portal address that follows from it, a device code read from pasted text,
// and the bookkeeping of the poll loop. No native call: loaded by the page
// and by Node's test runner alike.
(function (root) {
  'use strict';

  // The domains the program may reach (the page's content-security policy
  // names the same): a server outside them is refused before anything is sent.
  var SERVICE_DOMAINS = ['halvrin.example', 'halvrin-id.example'];
  // The organisation's portal lives on this label below its server's name.
  var PORTAL_LABEL = 'dorv';
  var POLL_INTERVAL_MS = 2000;
  var POLL_MAX_TRIES = 90;
  // Rejected polls in a row after which the loop gives up early: a fault the
  // core reports again and again (a refused address, a lost pending request)
  // does not go away by asking for three minutes.
  var POLL_MAX_REJECTIONS = 3;
  var CODE_PATTERN = /^[A-Za-z0-9][A-Za-z0-9_-]{3,127}$/;

  function stripBlanks(text) {
    return String(text === undefined || text === null ? '' : text).replace(/[\s\u00a0\u200b\ufeff]+/g, '');
  }

  function inServiceDomains(host) {
    for (var i = 0; i < SERVICE_DOMAINS.length; i++) {
      var d = SERVICE_DOMAINS[i];
      if (host === d || host.slice(-(d.length + 1)) === '.' + d) return true;
    }
    return false;
  }

  // The server address as typed or pasted: "acme.halvrin.example",
  // "acme.halvrin.example:8443", "https://acme.halvrin.example/login?x=1",
  // with blanks anywhere. Answers {ok: true, origin, host, port} or
  // {ok: false, reason} with reason "empty", "invalid", "insecure" (http),
  // "scheme" (any other scheme) or "domain" (outside the service domains).
  function parseServerAddress(text) {
    var t = stripBlanks(text);
    if (t === '') return { ok: false, reason: 'empty' };
    var scheme = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//.exec(t);
    if (scheme) {
      var s = scheme[1].toLowerCase();
      if (s === 'http') return { ok: false, reason: 'insecure' };
      if (s !== 'https') return { ok: false, reason: 'scheme' };
    } else if (/^[A-Za-z][A-Za-z0-9+.-]*:[^0-9]/.test(t) || t.indexOf('//') === 0) {
      return { ok: false, reason: 'scheme' };
    } else {
      t = 'https://' + t;
    }
    var url;
    try {
      url = new URL(t);
    } catch (e) {
      return { ok: false, reason: 'invalid' };
    }
    if (url.username || url.password) return { ok: false, reason: 'invalid' };
    var host = url.hostname.replace(/\.+$/, '');
    if (host === '' || host.indexOf('..') >= 0 || host.charAt(0) === '[' || /^[0-9.]+$/.test(host)) {
      return { ok: false, reason: host === '' ? 'invalid' : 'domain' };
    }
    if (!inServiceDomains(host)) return { ok: false, reason: 'domain', host: host };
    var port = url.port;
    return { ok: true, host: host, port: port, origin: 'https://' + host + (port ? ':' + port : '') };
  }

  // The portal of the organisation whose server is `server` (a result of
  // parseServerAddress): "https://dorv." followed by the server's name, with
  // its port; a server that is the portal itself stays as it is.
  function portalAddress(server) {
    if (!server || !server.ok) return null;
    var host = server.host.indexOf(PORTAL_LABEL + '.') === 0 ? server.host : PORTAL_LABEL + '.' + server.host;
    return 'https://' + host + (server.port ? ':' + server.port : '');
  }

  function validCode(code) {
    return typeof code === 'string' && CODE_PATTERN.test(code);
  }

  function portalFrom(text) {
    if (typeof text !== 'string' || text === '') return null;
    var p = parseServerAddress(text);
    if (!p.ok || !/^https:\/\//i.test(stripBlanks(text))) return null;
    return p.origin;
  }

  // A device code from pasted text: the code alone ("ABCD-1234"), a portal
  // link that carries it (…?code=…, device_code or user_code), the program's
  // own link "halvrindorv://enroll?code=…&portal=…" or the portal's JSON
  // ({"device_code", "portal_url"}). Answers {deviceCode, portalUrl} (the
  // portal's https origin when the text names one within the service
  // domains, else null), or null when the text holds no code.
  function parseScannedCode(text) {
    var raw = String(text === undefined || text === null ? '' : text).trim();
    if (raw === '' || raw.length > 4096) return null;
    if (raw.charAt(0) === '{') {
      var obj;
      try {
        obj = JSON.parse(raw);
      } catch (e) {
        return null;
      }
      if (!obj || typeof obj !== 'object') return null;
      var c = obj.device_code !== undefined ? obj.device_code : obj.deviceCode;
      if (!validCode(c)) return null;
      return { deviceCode: c, portalUrl: portalFrom(obj.portal_url || obj.portalUrl) };
    }
    var compact = stripBlanks(raw);
    if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(compact) && !validCode(compact)) {
      var url;
      try {
        url = new URL(compact);
      } catch (e) {
        return null;
      }
      var q = url.searchParams;
      var code = q.get('code') || q.get('device_code') || q.get('user_code');
      if (!validCode(code)) return null;
      if (url.protocol === 'halvrindorv:') {
        if (url.hostname !== 'enroll') return null;
        return { deviceCode: code, portalUrl: portalFrom(q.get('portal') || '') };
      }
      if (url.protocol !== 'https:') return null;
      return { deviceCode: code, portalUrl: portalFrom(url.origin) };
    }
    return validCode(compact) ? { deviceCode: compact, portalUrl: null } : null;
  }

  // A device name the certificate request accepts (ASCII letters, digits and
  // "-"), made from what the system tells: the user's folder name, platform
  // and architecture.
  function defaultDeviceName(parts) {
    var words = [];
    var p = parts || {};
    [p.user, p.platform, p.arch].forEach(function (w) {
      if (typeof w !== 'string') return;
      var clean = w.normalize('NFKD').replace(/[\u0300-\u036f]/g, '').toLowerCase()
        .replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
      if (clean) words.push(clean);
    });
    var name = words.join('-').slice(0, 63).replace(/-+$/, '');
    return name || 'halvrin-desktop';
  }

  // Whether a name can go into the certificate request as it stands.
  function deviceNameProblem(name) {
    var n = String(name === undefined || name === null ? '' : name).trim();
    if (n === '') return 'empty';
    if (!/^[\x20-\x7e]+$/.test(n)) return 'ascii';
    if (n.length > 253) return 'long';
    return null;
  }

  // One poll's answer folded into the loop's state. `state` is {tries,
  // rejections}; `answer` is {ok: true, value: EnrollPollResult} or {ok:
  // false, error: text}. Returns {state, outcome} with outcome "wait" (poll
  // again after POLL_INTERVAL_MS), "ready", "error" or "timeout", and the
  // portal's `status`, `error`, `username` and `tier` where it gave them.
  function pollStep(state, answer) {
    var s = { tries: ((state && state.tries) || 0) + 1, rejections: (state && state.rejections) || 0 };
    var out = { state: s, outcome: 'wait', status: null, error: null, username: null, tier: null };
    if (!answer || !answer.ok) {
      s.rejections += 1;
      out.error = answer && answer.error !== undefined ? String(answer.error) : '';
      if (s.rejections >= POLL_MAX_REJECTIONS) out.outcome = 'error';
      else if (s.tries >= POLL_MAX_TRIES) out.outcome = 'timeout';
      return out;
    }
    s.rejections = 0;
    var v = answer.value || {};
    out.status = typeof v.status === 'string' ? v.status : '';
    out.username = typeof v.username === 'string' ? v.username : null;
    out.tier = typeof v.tier === 'string' ? v.tier : null;
    out.error = typeof v.error === 'string' ? v.error : null;
    if (out.status === 'ready') out.outcome = 'ready';
    else if (out.status === 'error') out.outcome = 'error';
    else if (s.tries >= POLL_MAX_TRIES) out.outcome = 'timeout';
    return out;
  }

  // How far the loop has come, 0 to 1.
  function pollProgress(state) {
    var t = (state && state.tries) || 0;
    return Math.min(1, t / POLL_MAX_TRIES);
  }

  var enrollCore = {
    SERVICE_DOMAINS: SERVICE_DOMAINS,
    POLL_INTERVAL_MS: POLL_INTERVAL_MS,
    POLL_MAX_TRIES: POLL_MAX_TRIES,
    POLL_MAX_REJECTIONS: POLL_MAX_REJECTIONS,
    inServiceDomains: inServiceDomains,
    parseServerAddress: parseServerAddress,
    portalAddress: portalAddress,
    parseScannedCode: parseScannedCode,
    defaultDeviceName: defaultDeviceName,
    deviceNameProblem: deviceNameProblem,
    pollStep: pollStep,
    pollProgress: pollProgress
  };

  if (root && root.__HALVRIN__) (root.__HALVRIN__.hub = root.__HALVRIN__.hub || {}).enrollCore = enrollCore;
  if (typeof module === 'object' && module.exports) module.exports = enrollCore;
})(typeof window === 'object' ? window : undefined);
