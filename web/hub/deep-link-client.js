// Listens to the core's "deep-link" event and hands its payload (view,
// entity_type, entity_id, raw) to the hub's controller. A link that arrives
// before the controller is ready waits for it.
(function () {
  'use strict';

  var H = window.__HALVRIN__;
  var hub = H && H.hub;
  if (!hub || !H.event) return;

  var handler = null;
  var waiting = [];
  var MAX_WAITING = 8;

  function text(v) {
    return typeof v === 'string' ? v : null;
  }

  function deliver(payload) {
    if (!payload || typeof payload !== 'object') return;
    var link = { view: text(payload.view), entity_type: text(payload.entity_type),
                 entity_id: text(payload.entity_id), raw: text(payload.raw) || '' };
    if (handler) handler(link);
    else if (waiting.length < MAX_WAITING) waiting.push(link);
  }

  H.event.listen('deep-link', function (e) { deliver(e.payload); })
    .catch(function () { /* events not granted: links are not shown here */ });

  hub.links = {
    ready: function (fn) {
      handler = fn;
      var early = waiting;
      waiting = [];
      early.forEach(function (l) { fn(l); });
    }
  };
})();
