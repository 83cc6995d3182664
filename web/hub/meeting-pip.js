// The floating meeting frame: a meeting page of the organisation in a small
// window inside the hub that the person can move, resize, minimise and
// close, by mouse or keyboard. A link or a bus event opens it. Only https
// pages below the domain the page's policy lets frames come from are shown.
// No native call.
(function (root) {
  'use strict';

  var MIN_W = 300;
  var MIN_H = 200;
  var STEP = 24;

  // The address to show for `text`, or null: https, no user name or
  // password, the default port, and a host below `domain`.
  function checkMeetingUrl(text, domain) {
    if (typeof text !== 'string' || text.length > 2048 || !domain) return null;
    var url;
    try {
      url = new URL(text);
    } catch (e) {
      return null;
    }
    if (url.protocol !== 'https:' || url.username || url.password || (url.port && url.port !== '443')) return null;
    var host = url.hostname;
    if (host.slice(-(domain.length + 1)) !== '.' + domain) return null;
    return url.href;
  }

  var api = { checkMeetingUrl: checkMeetingUrl };

  var H = root && root.__HALVRIN__;
  var hub = H && H.hub;
  if (hub && root.document) {
    var doc = root.document;
    var frame = null;
    var box = { x: 0, y: 0, w: 0, h: 0 };

    var text = function (key, fallback) {
      var words = { de: { min: 'Minimieren', restore: 'Wiederherstellen', close: 'Besprechung schließen',
                          label: 'Besprechung', move: 'Mit den Pfeiltasten verschieben, mit Umschalt und Pfeiltasten die Größe ändern.' },
                    en: { min: 'Minimise', restore: 'Restore', close: 'Close meeting', label: 'Meeting',
                          move: 'Move with the arrow keys, resize with Shift and the arrow keys.' } };
      var l = hub.lang ? hub.lang() : 'de';
      return (words[l] || words.de)[key] || fallback || '';
    };

    var clamp = function () {
      var vw = root.innerWidth;
      var vh = root.innerHeight;
      box.w = Math.max(MIN_W, Math.min(box.w, vw - 16));
      box.h = Math.max(MIN_H, Math.min(box.h, vh - 16));
      box.x = Math.max(8, Math.min(box.x, vw - box.w - 8));
      box.y = Math.max(8, Math.min(box.y, vh - 48));
    };

    var place = function () {
      clamp();
      frame.el.style.left = box.x + 'px';
      frame.el.style.top = box.y + 'px';
      frame.el.style.width = box.w + 'px';
      if (!frame.minimised) frame.el.style.height = box.h + 'px';
    };

    var button = function (cls, label, glyph, onClick) {
      var b = doc.createElement('button');
      b.type = 'button';
      b.className = 'pip-button ' + cls;
      b.setAttribute('aria-label', label);
      b.title = label;
      b.innerHTML = glyph;
      b.addEventListener('click', onClick);
      return b;
    };

    var drag = function (handle, onMove) {
      handle.addEventListener('pointerdown', function (e) {
        if (e.button !== 0 || (e.target.closest && e.target.closest('button'))) return;
        e.preventDefault();
        var start = { px: e.clientX, py: e.clientY, x: box.x, y: box.y, w: box.w, h: box.h };
        handle.setPointerCapture(e.pointerId);
        frame.el.classList.add('pip-dragging');
        var move = function (ev) {
          onMove(start, ev.clientX - start.px, ev.clientY - start.py);
          place();
        };
        var up = function () {
          handle.removeEventListener('pointermove', move);
          handle.removeEventListener('pointerup', up);
          handle.removeEventListener('pointercancel', up);
          frame.el.classList.remove('pip-dragging');
        };
        handle.addEventListener('pointermove', move);
        handle.addEventListener('pointerup', up);
        handle.addEventListener('pointercancel', up);
      });
    };

    var setMinimised = function (on) {
      frame.minimised = on;
      frame.el.setAttribute('data-state', on ? 'minimised' : 'open');
      frame.iframe.hidden = on;
      frame.resize.hidden = on;
      frame.el.style.height = on ? '' : box.h + 'px';
      frame.min.setAttribute('aria-label', on ? text('restore') : text('min'));
      frame.min.title = frame.min.getAttribute('aria-label');
      frame.min.innerHTML = on ? '&#9634;' : '&#8211;';
      frame.min.setAttribute('aria-expanded', on ? 'false' : 'true');
    };

    var close = function () {
      if (!frame) return;
      var wasFocused = frame.el.contains(doc.activeElement);
      frame.el.remove();
      frame = null;
      if (wasFocused) {
        var main = doc.getElementById('main');
        if (main) main.focus();
      }
    };

    var build = function () {
      var el = doc.createElement('section');
      el.className = 'pip';
      el.id = 'meeting-pip';
      el.setAttribute('role', 'dialog');
      var bar = doc.createElement('header');
      bar.className = 'pip-bar';
      bar.tabIndex = 0;
      bar.setAttribute('aria-roledescription', 'drag handle');
      var title = doc.createElement('span');
      title.className = 'pip-title';
      var live = doc.createElement('span');
      live.className = 'pip-live';
      live.setAttribute('aria-hidden', 'true');
      bar.appendChild(live);
      bar.appendChild(title);
      var min = button('pip-min', text('min'), '&#8211;', function () { setMinimised(!frame.minimised); });
      var x = button('pip-close', text('close'), '&#215;', close);
      bar.appendChild(min);
      bar.appendChild(x);
      var iframe = doc.createElement('iframe');
      iframe.className = 'pip-frame';
      iframe.setAttribute('allow', 'camera; microphone; display-capture; fullscreen; autoplay');
      iframe.setAttribute('referrerpolicy', 'no-referrer');
      iframe.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-forms allow-popups');
      var resize = doc.createElement('div');
      resize.className = 'pip-resize';
      resize.setAttribute('aria-hidden', 'true');
      el.appendChild(bar);
      el.appendChild(iframe);
      el.appendChild(resize);
      doc.body.appendChild(el);
      frame = { el: el, bar: bar, title: title, iframe: iframe, min: min, resize: resize, minimised: false };
      bar.setAttribute('aria-describedby', 'meeting-pip-help');
      var help = doc.createElement('span');
      help.id = 'meeting-pip-help';
      help.className = 'visually-hidden';
      help.textContent = text('move');
      el.appendChild(help);

      drag(bar, function (s, dx, dy) {
        box.x = s.x + dx;
        box.y = s.y + dy;
      });
      drag(resize, function (s, dx, dy) {
        box.w = s.w + dx;
        box.h = s.h + dy;
      });
      bar.addEventListener('keydown', function (e) {
        var dx = e.key === 'ArrowLeft' ? -STEP : e.key === 'ArrowRight' ? STEP : 0;
        var dy = e.key === 'ArrowUp' ? -STEP : e.key === 'ArrowDown' ? STEP : 0;
        if (e.key === 'Escape') {
          e.preventDefault();
          setMinimised(true);
          return;
        }
        if (!dx && !dy) return;
        e.preventDefault();
        if (e.shiftKey) {
          box.w += dx;
          box.h += dy;
        } else {
          box.x += dx;
          box.y += dy;
        }
        place();
      });
      var vw = root.innerWidth;
      var vh = root.innerHeight;
      box.w = Math.min(480, vw - 48);
      box.h = Math.min(300, vh - 96);
      box.x = vw - box.w - 24;
      box.y = vh - box.h - 24;
    };

    root.addEventListener('resize', function () { if (frame) place(); });

    // Opens `url` (titled `title`), or shows it again when it is open:
    // true when shown, false when the address is not allowed.
    api.open = function (url, title) {
      var domain = hub.enrollCore ? hub.enrollCore.SERVICE_DOMAINS[0] : null;
      var href = checkMeetingUrl(url, domain);
      if (!href) return false;
      if (!frame) build();
      var name = title || text('label');
      frame.title.textContent = name;
      frame.el.setAttribute('aria-label', text('label') + ': ' + name);
      frame.iframe.title = name;
      if (frame.iframe.getAttribute('src') !== href) frame.iframe.setAttribute('src', href);
      setMinimised(false);
      place();
      frame.bar.focus();
      return true;
    };
    api.close = close;
    api.minimise = function () { if (frame) setMinimised(true); };
    api.restore = function () { if (frame) setMinimised(false); };
    api.isOpen = function () { return !!frame; };
    hub.meeting = api;
  }

  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window === 'object' ? window : undefined);
