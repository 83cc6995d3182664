// Local actions, page side: turns the assistant's proposals into calls of the
// plug-in "local-actions" and its answers into outcomes for the page.
//
// This script makes no calls of its own. Consent, every check that matters
// and the action itself belong to the desktop program; the checks here only
// stop plainly wrong proposals before a dialog opens, with the same wording.
// It is attached as HalvrinDesktop.localActionsCore (and exported where a
// module object exists); the bridge script builds the page's object on it.
(function (root) {
  'use strict';

  var PLUGIN = 'local-actions';
  var STATUS_COMMAND = 'plugin:' + PLUGIN + '|status';

  // Tool name -> plug-in command and the argument names it takes, in order.
  var TOOLS = Object.freeze({
    local_open_url: Object.freeze({ command: 'open_url', args: Object.freeze(['url']) }),
    local_save_file: Object.freeze({
      command: 'save_text_file',
      args: Object.freeze(['file_name', 'format', 'content'])
    }),
    local_open_file: Object.freeze({ command: 'open_file', args: Object.freeze([]) }),
    local_show_download: Object.freeze({ command: 'reveal_download', args: Object.freeze(['file_name']) })
  });

  // Longest argument values, in the page's string length (UTF-16 code units).
  var LIMITS = Object.freeze({ url: 2048, file_name: 120, format: 16, content: 1048576 });
  var REQUEST_ID = /^[A-Za-z0-9_-]{1,64}$/;
  var STATUSES = Object.freeze(['approved', 'denied', 'failed']);
  var DETAIL_MAX = 200;

  var hasOwn = Object.prototype.hasOwnProperty;

  function isPlainObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  // A member read that never throws (a proposal may carry getters).
  function member(obj, key) {
    try {
      return isPlainObject(obj) ? obj[key] : undefined;
    } catch (e) {
      return undefined;
    }
  }

  // At most `max` characters (code points, so no surrogate pair is split).
  function cut(text, max) {
    if (text.length <= max) return text;
    return Array.from(text).slice(0, max).join('');
  }

  function isLocalTool(name) {
    return typeof name === 'string' && hasOwn.call(TOOLS, name);
  }

  function normalizeLang(lang) {
    if (typeof lang !== 'string') return 'de';
    return /^en(?:[-_]|$)/i.test(lang.trim()) ? 'en' : 'de';
  }

  function toInvoke(proposal, lang) {
    if (!isPlainObject(proposal)) throw new Error('Vorschlag fehlt');
    var id = proposal.id;
    if (typeof id !== 'string' || !REQUEST_ID.test(id)) throw new Error('ungueltige Anfrage-ID');
    var tool = proposal.tool;
    if (!isLocalTool(tool)) throw new Error('unbekanntes Werkzeug');
    var args = proposal.args;
    if (args === undefined) args = {};
    if (!isPlainObject(args)) throw new Error('Argumente muessen ein Objekt sein');
    var spec = TOOLS[tool];
    var keys = Object.keys(args);
    for (var i = 0; i < keys.length; i++) {
      if (spec.args.indexOf(keys[i]) < 0) throw new Error('unbekanntes Argument: ' + keys[i]);
    }
    var out = { request_id: id, lang: normalizeLang(lang) };
    for (var j = 0; j < spec.args.length; j++) {
      var name = spec.args[j];
      // Each value is read once, so what was checked is what is sent.
      var value = args[name];
      if (typeof value !== 'string') throw new Error('Argument fehlt oder ist kein Text: ' + name);
      if (value.length > LIMITS[name]) throw new Error('Argument zu lang: ' + name);
      out[name] = value;
    }
    return { cmd: 'plugin:' + PLUGIN + '|' + spec.command, payload: { args: out } };
  }

  function failedOutcome(proposal, reason) {
    var id = member(proposal, 'id');
    var tool = member(proposal, 'tool');
    var detail = reason === undefined || reason === null || reason === '' ? 'failed' : String(reason);
    return {
      requestId: typeof id === 'string' ? id : null,
      tool: typeof tool === 'string' ? tool : null,
      status: 'failed',
      detail: cut(detail, DETAIL_MAX)
    };
  }

  function normalizeOutcome(answer, proposal) {
    if (!isPlainObject(answer) || STATUSES.indexOf(answer.status) < 0) {
      return failedOutcome(proposal, 'invalid response');
    }
    if (isPlainObject(proposal) && answer.request_id !== member(proposal, 'id')) {
      return failedOutcome(proposal, 'request id mismatch');
    }
    var tool = typeof answer.tool === 'string' ? answer.tool : member(proposal, 'tool');
    return {
      requestId: answer.request_id,
      tool: tool,
      status: answer.status,
      detail: typeof answer.detail === 'string' ? cut(answer.detail, DETAIL_MAX) : null
    };
  }

  function createBridge(options) {
    var invoke = options !== null && typeof options === 'object' ? options.invoke : undefined;
    if (typeof invoke !== 'function') throw new Error('invoke fehlt');
    var langOption = options.lang;
    var running = false;

    function pageLang() {
      try {
        return typeof langOption === 'function' ? langOption() : langOption;
      } catch (e) {
        return 'de';
      }
    }

    function call(cmd, payload) {
      try {
        return Promise.resolve(invoke(cmd, payload));
      } catch (e) {
        return Promise.reject(e);
      }
    }

    function status() {
      return call(STATUS_COMMAND, {}).then(
        function (answer) {
          var tools = isPlainObject(answer) && Array.isArray(answer.tools) ? answer.tools.filter(isLocalTool) : [];
          return { enabled: isPlainObject(answer) && answer.enabled === true, tools: tools };
        },
        function () {
          return { enabled: false, tools: [] };
        }
      );
    }

    function run(proposal) {
      var lang = pageLang();
      var request;
      try {
        request = toInvoke(proposal, lang);
      } catch (e) {
        return Promise.resolve(failedOutcome(proposal, member(e, 'message')));
      }
      // The desktop program allows one action at a time as well.
      if (running) return Promise.resolve(failedOutcome(proposal, 'busy'));
      running = true;
      return call(request.cmd, request.payload)
        .then(
          function (answer) {
            return normalizeOutcome(answer, proposal);
          },
          function () {
            return failedOutcome(proposal, 'invoke failed');
          }
        )
        .then(
          function (outcome) {
            running = false;
            return outcome;
          },
          function () {
            running = false;
            return failedOutcome(proposal, 'invalid response');
          }
        );
    }

    return { available: true, isLocalTool: isLocalTool, status: status, run: run };
  }

  var core = Object.freeze({
    PLUGIN: PLUGIN,
    TOOLS: TOOLS,
    LIMITS: LIMITS,
    REQUEST_ID: REQUEST_ID,
    STATUSES: STATUSES,
    isLocalTool: isLocalTool,
    normalizeLang: normalizeLang,
    toInvoke: toInvoke,
    normalizeOutcome: normalizeOutcome,
    failedOutcome: failedOutcome,
    createBridge: createBridge
  });

  if (root) {
    var ns = root.HalvrinDesktop;
    if (ns === null || (typeof ns !== 'object' && typeof ns !== 'function')) {
      ns = {};
      try {
        root.HalvrinDesktop = ns;
      } catch (e) {
        ns = null;
      }
    }
    if (ns) {
      try {
        Object.defineProperty(ns, 'localActionsCore', { value: core, enumerable: true });
      } catch (e) {
        // Defined already (the script ran twice in this document): keep the first.
      }
    }
  }
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = core;
  }
})(typeof globalThis !== 'undefined' ? globalThis : typeof window !== 'undefined' ? window : this);
