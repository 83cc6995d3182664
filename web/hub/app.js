// The hub's controller: shows that the core answers this page.
(function () {
  'use strict';
  var status = document.getElementById('status');
  var api = window.__HALVRIN__;
  if (!api) {
    status.textContent = 'Kern antwortet: native bridge unavailable';
    status.dataset.state = 'error';
    return;
  }
  api.core.invoke('get_system_info').then(function (info) {
    status.textContent = 'Verbunden (' + (info && info.app_version ? info.app_version : 'Kern bereit') + ')';
    status.dataset.state = 'ok';
  }, function (error) {
    status.textContent = 'Kern antwortet: ' + error;
    status.dataset.state = 'error';
  });
})();
