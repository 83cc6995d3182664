// Local actions, page side: installs HalvrinDesktop.localActions in the
// portal page. Runs after local-actions-core.js in the same document.
//
// Only a document of the origin the desktop program named in
// __HALVRIN_LOCAL_ACTIONS_ORIGIN__ gets the object; any other document the
// window shows (the sign-in pages of the identity provider among them) does
// not. The desktop program checks every call again on its own side.
(function () {
  'use strict';

  if (typeof window === 'undefined' || !window) return;
  var expected = window.__HALVRIN_LOCAL_ACTIONS_ORIGIN__;
  if (typeof expected !== 'string' || expected === '') return;
  var origin;
  try {
    // The document's own origin ("null" when it is opaque, as in a sandbox),
    // else that of its address.
    origin = typeof window.origin === 'string' ? window.origin : window.location.origin;
  } catch (e) {
    return;
  }
  if (origin !== expected) return;
  var ns = window.HalvrinDesktop;
  var core = ns ? ns.localActionsCore : undefined;
  if (!core) return;

  function pageLang() {
    var el = typeof document !== 'undefined' && document ? document.documentElement : null;
    var lang = el && typeof el.getAttribute === 'function' ? el.getAttribute('lang') : null;
    if (lang) return lang;
    if (typeof navigator !== 'undefined' && navigator && navigator.language) return navigator.language;
    return 'de';
  }

  function install() {
    var api = window.__HALVRIN__;
    var ipc = api ? api.core : undefined;
    var invoke = ipc ? ipc.invoke : undefined;
    if (typeof invoke !== 'function') return false;
    if (ns.localActions) return true;
    var bridge = core.createBridge({
      invoke: function (cmd, payload) {
        return invoke.call(ipc, cmd, payload);
      },
      lang: pageLang
    });
    Object.defineProperty(ns, 'localActions', {
      value: Object.freeze(bridge),
      enumerable: true,
      writable: false,
      configurable: false
    });
    try {
      if (typeof CustomEvent === 'function' && typeof window.dispatchEvent === 'function') {
        window.dispatchEvent(new CustomEvent('halvrin:local-actions-ready'));
      }
    } catch (e) {
      // No custom events here: the page finds the object without the signal.
    }
    return true;
  }

  function attempt() {
    try {
      return install();
    } catch (e) {
      return false;
    }
  }

  if (attempt()) return;
  // Once more when the document's content is there, and then never again.
  if (typeof document === 'undefined' || !document) return;
  if (document.readyState === 'loading' && typeof document.addEventListener === 'function') {
    document.addEventListener('DOMContentLoaded', attempt, { once: true });
  } else {
    attempt();
  }
})();
