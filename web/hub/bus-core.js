// Event-bus logic of the hub: the organisation's server sends server-sent
// events (text/event-stream) at "/api/hub/events"; this file reads the
// stream, keeps the connection up (a new try after 1 s, doubling up to 60 s,
// and 1 s again once a connection was good) and says what each event means
// to the hub. No native call: the page hands in fetch and its timers, Node's
// test runner hands in stand-ins.
(function (root) {
  'use strict';

  var BUS_PATH = '/api/hub/events';
  var FIRST_DELAY_MS = 1000;
  var MAX_DELAY_MS = 60000;
  // What one event may hold, and one line while it is read: a server that
  // sends more is cut off and the bytes dropped, never kept.
  var MAX_EVENT_BYTES = 65536;
  var MAX_TITLE = 200;
  var MAX_BODY = 1000;

  function busUrl(origin) {
    return String(origin).replace(/\/+$/, '') + BUS_PATH;
  }

  // The waits between tries: next() gives 1000, 2000, 4000 … 32000, 60000,
  // 60000 …; reset() starts again at 1000.
  function createBackoff() {
    var current = 0;
    return {
      next: function () {
        current = current === 0 ? FIRST_DELAY_MS : Math.min(current * 2, MAX_DELAY_MS);
        return current;
      },
      reset: function () {
        current = 0;
      }
    };
  }

  // A reader of the event-stream format: push() takes text as it arrives,
  // in chunks of any size; every complete event goes to onEvent({type,
  // data, id}). Lines end in CR LF, LF or CR; ":" starts a comment; an event
  // without data is not dispatched.
  function createParser(onEvent) {
    var buffer = '';
    var started = false;
    var pendingCr = false;
    var type = '';
    var data = [];
    var size = 0;
    var tooBig = false;
    var skipping = false;
    var lastId = '';

    function dispatch() {
      if (!tooBig && data.length > 0) onEvent({ type: type || 'message', data: data.join('\n'), id: lastId });
      type = '';
      data = [];
      size = 0;
      tooBig = false;
    }

    function line(l) {
      if (l === '') return dispatch();
      if (l.charAt(0) === ':') return;
      var colon = l.indexOf(':');
      var field = colon < 0 ? l : l.slice(0, colon);
      var value = colon < 0 ? '' : l.slice(colon + 1);
      if (value.charAt(0) === ' ') value = value.slice(1);
      if (field === 'event') type = value;
      else if (field === 'data') {
        size += value.length + 1;
        if (size > MAX_EVENT_BYTES) {
          tooBig = true;
          data = [];
        } else if (!tooBig) data.push(value);
      } else if (field === 'id' && value.indexOf('\u0000') < 0) lastId = value;
    }

    return {
      push: function (chunk) {
        var text = String(chunk);
        if (!started && text.length > 0) {
          started = true;
          if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
        }
        if (pendingCr && text.charAt(0) === '\n') text = text.slice(1);
        pendingCr = false;
        buffer += text;
        var start = 0;
        for (var i = 0; i < buffer.length; i++) {
          var c = buffer.charAt(i);
          if (c !== '\n' && c !== '\r') continue;
          if (skipping) skipping = false;
          else line(buffer.slice(start, i));
          if (c === '\r') {
            if (i + 1 < buffer.length) {
              if (buffer.charAt(i + 1) === '\n') i++;
            } else {
              pendingCr = true;
            }
          }
          start = i + 1;
        }
        buffer = buffer.slice(start);
        if (buffer.length > MAX_EVENT_BYTES) {
          // A line without end: drop it, up to its end, and the event it
          // belongs to.
          buffer = '';
          tooBig = true;
          skipping = true;
        }
      },
      // The stream ended: an event not closed by a blank line is dropped.
      end: function () {
        buffer = '';
        type = '';
        data = [];
        size = 0;
        tooBig = false;
        skipping = false;
        pendingCr = false;
      },
      lastEventId: function () {
        return lastId;
      }
    };
  }

  function clip(v, n) {
    if (typeof v !== 'string') return '';
    var t = v.replace(/[\u0000-\u001f\u007f-\u009f]+/g, ' ').trim();
    return t.length > n ? t.slice(0, n - 1) + '…' : t;
  }

  var TEXTS = {
    de: { mail: 'Neue E-Mail', meeting: 'Besprechung', device: 'Gerätestatus geändert' },
    en: { mail: 'New mail', meeting: 'Meeting', device: 'Device status changed' }
  };

  // What an event of the bus means to the hub, in language `lang`, or null
  // for an event the hub does not know (or whose data is not a JSON object):
  //   "notification" {title, body}  -> {kind: "notify", title, body}
  //   "mail" {from, subject}        -> {kind: "notify", title: "Neue E-Mail", body}
  //   "meeting" {url, title}        -> {kind: "meeting", url, title}
  //   "view" {view}                 -> {kind: "view", view}
  //   "device"                      -> {kind: "device", title}
  function interpret(event, lang) {
    if (!event || typeof event.data !== 'string') return null;
    var t = TEXTS[lang === 'en' ? 'en' : 'de'];
    var d;
    try {
      d = JSON.parse(event.data);
    } catch (e) {
      return null;
    }
    if (!d || typeof d !== 'object' || Array.isArray(d)) return null;
    switch (event.type) {
      case 'notification': {
        var title = clip(d.title, MAX_TITLE);
        if (!title) return null;
        return { kind: 'notify', title: title, body: clip(d.body, MAX_BODY) };
      }
      case 'mail': {
        var from = clip(d.from, MAX_TITLE);
        var subject = clip(d.subject, MAX_BODY);
        if (!from && !subject) return null;
        return { kind: 'notify', title: t.mail, body: from && subject ? from + ': ' + subject : from || subject };
      }
      case 'meeting':
        if (typeof d.url !== 'string' || d.url === '') return null;
        return { kind: 'meeting', url: d.url, title: clip(d.title, MAX_TITLE) || t.meeting };
      case 'view':
        if (typeof d.view !== 'string' || !/^[a-z][a-z-]{0,31}$/.test(d.view)) return null;
        return { kind: 'view', view: d.view };
      case 'device':
        return { kind: 'device', title: t.device };
      default:
        return null;
    }
  }

  // The bus connection: start(url) connects, and after every end or
  // failure connects again after the back-off's next wait; a connection
  // whose answer is a 2xx text/event-stream is good and resets the wait.
  // stop() ends it. Hands in:
  //   fetch(url, {signal, headers, cache}) -> Promise of a
  //     Response-like {ok, status, headers.get(name), body.getReader()}
  //   setTimer(fn, ms) -> id, clearTimer(id), newAbort() -> AbortController
  //   onEvent(event), onState(state, detail): "connecting", "open",
  //     "waiting" (detail: the wait in ms), "stopped"
  function createBus(env) {
    var backoff = createBackoff();
    var url = null;
    var timer = null;
    var abort = null;
    var generation = 0;

    function state(s, detail) {
      if (env.onState) env.onState(s, detail);
    }

    function schedule(gen) {
      if (gen !== generation || url === null) return;
      var wait = backoff.next();
      state('waiting', wait);
      timer = env.setTimer(function () {
        timer = null;
        connect(gen);
      }, wait);
    }

    function connect(gen) {
      if (gen !== generation || url === null) return;
      abort = env.newAbort ? env.newAbort() : null;
      state('connecting');
      var parser = createParser(function (ev) {
        if (gen === generation && env.onEvent) env.onEvent(ev);
      });
      var finished = false;
      function done() {
        if (finished) return;
        finished = true;
        parser.end();
        schedule(gen);
      }
      var request;
      try {
        request = env.fetch(url, {
          signal: abort ? abort.signal : undefined,
          headers: { Accept: 'text/event-stream' },
          cache: 'no-store'
        });
      } catch (e) {
        request = Promise.reject(e);
      }
      Promise.resolve(request).then(function (response) {
        if (gen !== generation) return null;
        var type = response && response.headers && response.headers.get ? response.headers.get('content-type') || '' : '';
        if (!response || !response.ok || type.split(';')[0].trim().toLowerCase() !== 'text/event-stream' ||
            !response.body || !response.body.getReader) {
          return done();
        }
        backoff.reset();
        state('open');
        var reader = response.body.getReader();
        var decoder = env.newDecoder ? env.newDecoder() : new TextDecoder('utf-8');
        function pump() {
          return reader.read().then(function (r) {
            if (gen !== generation) return null;
            if (r.done) return done();
            parser.push(typeof r.value === 'string' ? r.value : decoder.decode(r.value, { stream: true }));
            return pump();
          });
        }
        return pump();
      }).catch(function () {
        if (gen === generation) done();
      });
    }

    return {
      start: function (u) {
        this.stop();
        url = u;
        backoff.reset();
        connect(generation);
      },
      stop: function () {
        generation += 1;
        if (timer !== null) env.clearTimer(timer);
        timer = null;
        if (abort) {
          try {
            abort.abort();
          } catch (e) { /* already ended */ }
        }
        abort = null;
        var was = url;
        url = null;
        if (was !== null) state('stopped');
      },
      url: function () {
        return url;
      }
    };
  }

  var busCore = {
    BUS_PATH: BUS_PATH,
    FIRST_DELAY_MS: FIRST_DELAY_MS,
    MAX_DELAY_MS: MAX_DELAY_MS,
    MAX_EVENT_BYTES: MAX_EVENT_BYTES,
    busUrl: busUrl,
    createBackoff: createBackoff,
    createParser: createParser,
    interpret: interpret,
    createBus: createBus
  };

  if (root && root.__HALVRIN__) (root.__HALVRIN__.hub = root.__HALVRIN__.hub || {}).busCore = busCore;
  if (typeof module === 'object' && module.exports) module.exports = busCore;
})(typeof window === 'object' ? window : undefined);
