// Connects the event-bus logic to the page: the browser's fetch, timers and
// text decoder, and the hub's controller, which learns what each event the
// hub understands asks of it.
(function () {
  'use strict';

  var H = window.__HALVRIN__;
  var hub = H && H.hub;
  if (!hub || !hub.busCore) return;
  var core = hub.busCore;

  var actionHandler = null;
  var stateHandler = null;
  var current = 'stopped';

  var bus = core.createBus({
    fetch: function (url, init) { return window.fetch(url, init); },
    setTimer: function (fn, ms) { return window.setTimeout(fn, ms); },
    clearTimer: function (id) { window.clearTimeout(id); },
    newAbort: function () { return new AbortController(); },
    newDecoder: function () { return new TextDecoder('utf-8'); },
    onEvent: function (event) {
      var action = core.interpret(event, hub.lang ? hub.lang() : 'de');
      if (action && actionHandler) actionHandler(action);
    },
    onState: function (state, detail) {
      current = state;
      document.documentElement.setAttribute('data-bus', state);
      if (stateHandler) stateHandler(state, detail);
    }
  });

  hub.bus = {
    // Listens to the server at `origin` ("https://host[:port]").
    start: function (origin) { bus.start(core.busUrl(origin)); },
    stop: function () { bus.stop(); },
    state: function () { return current; },
    onAction: function (fn) { actionHandler = fn; },
    onState: function (fn) { stateHandler = fn; }
  };
})();
