// Mail logic shared by the hub and the main application. No native call.
(function (root) {
  'use strict';

  var mailCore = {};

  if (root && root.__HALVRIN__) root.__HALVRIN__.mailCore = mailCore;
  if (typeof module === 'object' && module.exports) module.exports = mailCore;
})(typeof window === 'object' ? window : undefined);
