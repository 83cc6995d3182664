/* Mail logic shared by the pages: folder names and the folder tree, address
 * lists and checks, dates and sizes as people read them, paging of long
 * message lists, and the messages a reply or a forward starts from.
 *
 * No native call and no DOM: every function takes plain values and returns
 * plain values, so the same file serves the hub (as a plain script that puts
 * `mailCore` on window.__HALVRIN__), the main application's bundle and Node's
 * test runner (through the export guard at the end).
 */
var HalvrinMailCore = (function (root) {
  'use strict';

  // --- folder names ---------------------------------------------------------

  var B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,';

  // A mailbox name as the server lists it (modified UTF-7) in the form people
  // read; null when the text is not well-formed modified UTF-7.
  function decodeMailboxNameStrict(name) {
    var out = '';
    var i = 0;
    while (i < name.length) {
      var c = name.charCodeAt(i);
      if (c < 0x20 || c > 0x7e) return null;
      if (c !== 0x26) {
        out += name[i];
        i += 1;
        continue;
      }
      var end = name.indexOf('-', i + 1);
      if (end < 0) return null;
      if (end === i + 1) {
        out += '&';
        i = end + 1;
        continue;
      }
      var bits = 0;
      var acc = 0;
      var units = [];
      for (var j = i + 1; j < end; j++) {
        var v = B64.indexOf(name[j]);
        if (v < 0) return null;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 16) {
          bits -= 16;
          units.push((acc >> bits) & 0xffff);
          acc &= (1 << bits) - 1;
        }
      }
      // Leftover bits must be fewer than six and all zero.
      if (bits >= 6 || acc !== 0 || units.length === 0) return null;
      for (var k = 0; k < units.length; k++) {
        var u = units[k];
        if (u >= 0xd800 && u <= 0xdbff) {
          var lo = units[k + 1];
          if (lo === undefined || lo < 0xdc00 || lo > 0xdfff) return null;
          out += String.fromCharCode(u, lo);
          k += 1;
        } else if (u >= 0xdc00 && u <= 0xdfff) {
          return null;
        } else {
          // Printable ASCII inside a run is not the shortest form.
          if (u >= 0x20 && u <= 0x7e) return null;
          out += String.fromCharCode(u);
        }
      }
      i = end + 1;
    }
    return out;
  }

  // The name as people read it; the listed text itself when it is not
  // modified UTF-7 (a server that lists raw UTF-8, or a bare "&").
  function decodeMailboxName(name) {
    var decoded = decodeMailboxNameStrict(String(name));
    return decoded === null ? String(name) : decoded;
  }

  // A typed name in modified UTF-7.
  function encodeMailboxName(text) {
    var s = String(text);
    var out = '';
    var i = 0;
    while (i < s.length) {
      var c = s.charCodeAt(i);
      if (c >= 0x20 && c <= 0x7e) {
        out += c === 0x26 ? '&-' : s[i];
        i += 1;
        continue;
      }
      var units = [];
      while (i < s.length) {
        c = s.charCodeAt(i);
        if (c >= 0x20 && c <= 0x7e) break;
        units.push(c);
        i += 1;
      }
      var bytes = [];
      for (var k = 0; k < units.length; k++) bytes.push(units[k] >> 8, units[k] & 0xff);
      var run = '';
      for (var b = 0; b < bytes.length; b += 3) {
        var n = (bytes[b] << 16) | ((bytes[b + 1] || 0) << 8) | (bytes[b + 2] || 0);
        var chars = b + 1 >= bytes.length ? 2 : b + 2 >= bytes.length ? 3 : 4;
        for (var q = 0; q < chars; q++) run += B64[(n >> (18 - 6 * q)) & 63];
      }
      out += '&' + run + '-';
    }
    return out;
  }

  var ROLE_ORDER = ['inbox', 'sent', 'drafts', 'archive', 'junk', 'trash', 'flagged', 'all'];

  var ROLE_LABELS = {
    de: { inbox: 'Posteingang', sent: 'Gesendet', drafts: 'Entwürfe', archive: 'Archiv', junk: 'Spam',
      trash: 'Papierkorb', flagged: 'Markiert', all: 'Alle Nachrichten' },
    en: { inbox: 'Inbox', sent: 'Sent', drafts: 'Drafts', archive: 'Archive', junk: 'Junk',
      trash: 'Trash', flagged: 'Flagged', all: 'All mail' }
  };

  function roleRank(role) {
    var r = ROLE_ORDER.indexOf(role);
    return r < 0 ? ROLE_ORDER.length : r;
  }

  function hasAttribute(folder, attribute) {
    var list = folder.attributes || [];
    var want = attribute.toLowerCase();
    for (var i = 0; i < list.length; i++) {
      if (String(list[i]).toLowerCase() === want) return true;
    }
    return false;
  }

  function compareText(a, b) {
    var r = a.localeCompare(b, 'de', { sensitivity: 'base', numeric: true });
    return r !== 0 ? r : a < b ? -1 : a > b ? 1 : 0;
  }

  // The folder list as a tree: special folders first in their fixed order,
  // the others by their decoded names; a child under its parent by the
  // hierarchy delimiter, with a parent the server did not list made up as a
  // node that cannot be opened. Each node keeps the listed `name` (what goes
  // back to the core) and its decoded `label` (the last part of the path).
  function folderTree(folders, lang) {
    var labels = ROLE_LABELS[lang === 'en' ? 'en' : 'de'];
    var byName = {};
    var roots = [];
    var nodes = [];
    function node(name, delimiter, folder) {
      var parts = delimiter ? name.split(delimiter) : [name];
      var leaf = parts[parts.length - 1];
      var role = folder && folder.special_use ? folder.special_use : null;
      var n = {
        name: name,
        delimiter: delimiter || null,
        label: role && labels[role] ? labels[role] : decodeMailboxName(leaf),
        path: decodeMailboxName(name),
        role: role,
        unseen: folder ? folder.unseen || 0 : 0,
        total: folder ? folder.total || 0 : 0,
        selectable: !!folder && !hasAttribute(folder, '\\Noselect') && !hasAttribute(folder, '\\NonExistent'),
        children: [],
        depth: 0
      };
      byName[name] = n;
      nodes.push(n);
      return n;
    }
    var list = (folders || []).slice();
    for (var i = 0; i < list.length; i++) {
      if (!byName[list[i].name]) node(list[i].name, list[i].delimiter, list[i]);
    }
    for (var k = 0; k < nodes.length; k++) {
      var n = nodes[k];
      var cut = n.delimiter && n.role !== 'inbox' ? n.name.lastIndexOf(n.delimiter) : -1;
      if (cut > 0) {
        var parentName = n.name.slice(0, cut);
        var parent = byName[parentName] || node(parentName, n.delimiter, null);
        parent.children.push(n);
        n.parent = parent;
      } else {
        roots.push(n);
      }
    }
    function order(a, b) {
      var r = roleRank(a.role) - roleRank(b.role);
      return r !== 0 ? r : compareText(a.label, b.label);
    }
    function finish(list, depth) {
      list.sort(order);
      for (var i = 0; i < list.length; i++) {
        list[i].depth = depth;
        finish(list[i].children, depth + 1);
      }
      return list;
    }
    return finish(roots, 0);
  }

  // The tree in display order, skipping the children of collapsed nodes.
  function flattenTree(roots, collapsed) {
    var out = [];
    function walk(list) {
      for (var i = 0; i < list.length; i++) {
        out.push(list[i]);
        if (!collapsed || !collapsed[list[i].name]) walk(list[i].children);
      }
    }
    walk(roots);
    return out;
  }

  // The first folder of a role, or the first whose name matches `fallback`
  // without regard to case.
  function findFolder(folders, role, fallback) {
    var list = folders || [];
    for (var i = 0; i < list.length; i++) if (list[i].special_use === role) return list[i];
    if (fallback) {
      for (var j = 0; j < list.length; j++) {
        if (String(list[j].name).toLowerCase() === fallback.toLowerCase()) return list[j];
      }
    }
    return null;
  }

  // What is wrong with a folder name a person typed; null when it will do.
  function folderNameProblem(text, delimiter) {
    var s = String(text == null ? '' : text).trim();
    if (!s) return 'empty';
    if (/[\u0000-\u001f\u007f]/.test(s)) return 'control';
    if (delimiter && s.indexOf(delimiter) >= 0) return 'delimiter';
    if (s.length > 200) return 'long';
    return null;
  }

  // The full name of a new folder as the core takes it (in readable form:
  // the core turns the whole name into modified UTF-7, so a listed parent
  // goes in decoded).
  function newFolderName(parentName, delimiter, leaf) {
    var l = String(leaf).trim();
    if (!parentName) return l;
    return decodeMailboxName(parentName) + (delimiter || '/') + l;
  }

  // A folder's new full name after renaming its last part.
  function renamedFolderName(listedName, delimiter, leaf) {
    var l = String(leaf).trim();
    if (!delimiter) return l;
    var cut = listedName.lastIndexOf(delimiter);
    return cut < 0 ? l : decodeMailboxName(listedName.slice(0, cut)) + delimiter + l;
  }

  // --- addresses ------------------------------------------------------------

  // One address in the display form "Name <a@b>" or a bare address, as
  // {name, email}.
  function parseAddress(text) {
    var s = String(text == null ? '' : text).trim();
    var m = /^(.*?)\s*<([^<>]*)>\s*$/.exec(s);
    if (m) {
      var name = m[1].trim();
      if (name.length >= 2 && name[0] === '"' && name[name.length - 1] === '"') {
        name = name.slice(1, -1).replace(/\\(.)/g, '$1');
      }
      return { name: name, email: m[2].trim() };
    }
    return { name: '', email: s };
  }

  // A list as typed: commas or semicolons between entries, none inside
  // quotes or angle brackets.
  function splitAddressList(text) {
    var s = String(text == null ? '' : text);
    var out = [];
    var cur = '';
    var quoted = false;
    var angle = 0;
    for (var i = 0; i < s.length; i++) {
      var c = s[i];
      if (c === '"' && s[i - 1] !== '\\') quoted = !quoted;
      else if (!quoted && c === '<') angle += 1;
      else if (!quoted && c === '>' && angle > 0) angle -= 1;
      if ((c === ',' || c === ';' || c === '\n') && !quoted && angle === 0) {
        if (cur.trim()) out.push(cur.trim());
        cur = '';
      } else {
        cur += c;
      }
    }
    if (cur.trim()) out.push(cur.trim());
    return out;
  }

  // A bare address the way a mail server takes it: one "@", a local part and
  // a domain of at least two labels, no white space, control character,
  // quote, comma or angle bracket.
  function isValidEmail(address) {
    var s = String(address == null ? '' : address);
    if (s.length > 254) return false;
    var m = /^([^\s@<>,;:"()\[\]\\\u0000-\u001f\u007f]+)@([^\s@<>,;:"()\[\]\\\u0000-\u001f\u007f]+)$/.exec(s);
    if (!m) return false;
    if (m[1].length > 64 || m[1][0] === '.' || m[1][m[1].length - 1] === '.' || m[1].indexOf('..') >= 0) return false;
    var labels = m[2].split('.');
    if (labels.length < 2) return false;
    for (var i = 0; i < labels.length; i++) {
      if (!labels[i] || labels[i].length > 63 || labels[i][0] === '-' || labels[i][labels[i].length - 1] === '-') {
        return false;
      }
    }
    return true;
  }

  // The name people see for an address: the display name, else the address.
  function addressLabel(text) {
    var a = parseAddress(text);
    return a.name || a.email;
  }

  // The bare addresses of a typed list, each entry's problem when it has one.
  function readAddressList(text) {
    var entries = splitAddressList(text);
    var out = { addresses: [], invalid: [] };
    for (var i = 0; i < entries.length; i++) {
      var a = parseAddress(entries[i]);
      if (isValidEmail(a.email)) out.addresses.push(a.email);
      else out.invalid.push(entries[i]);
    }
    return out;
  }

  // Checks of a message before it is sent: problems that stop it (`errors`)
  // and ones the person may send past (`warnings`), as keys the page words.
  var MAX_ATTACHMENTS_BYTES = 25 * 1024 * 1024;

  function checkOutgoing(draft) {
    var errors = [];
    var warnings = [];
    var fields = ['to', 'cc', 'bcc'];
    var lists = {};
    var count = 0;
    for (var i = 0; i < fields.length; i++) {
      var r = readAddressList(draft[fields[i]] || '');
      lists[fields[i]] = r.addresses;
      count += r.addresses.length;
      for (var j = 0; j < r.invalid.length; j++) errors.push({ key: 'invalidAddress', field: fields[i], value: r.invalid[j] });
    }
    if (count === 0) errors.push({ key: 'noRecipients' });
    if (!String(draft.subject || '').trim()) warnings.push({ key: 'emptySubject' });
    var size = 0;
    var atts = draft.attachments || [];
    for (var k = 0; k < atts.length; k++) size += atts[k].size || 0;
    if (size > MAX_ATTACHMENTS_BYTES) errors.push({ key: 'attachmentsTooLarge', size: size });
    var body = String(draft.body || '');
    if (atts.length === 0 && /\b(anhang|angehängt|attached|attachment)\b/i.test(body)) {
      warnings.push({ key: 'attachmentMentioned' });
    }
    return { ok: errors.length === 0, errors: errors, warnings: warnings, to: lists.to, cc: lists.cc, bcc: lists.bcc };
  }

  // --- dates and sizes ------------------------------------------------------

  var WEEKDAYS = { de: ['So.', 'Mo.', 'Di.', 'Mi.', 'Do.', 'Fr.', 'Sa.'], en: ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'] };

  function pad(n) {
    return n < 10 ? '0' + n : String(n);
  }

  // The date of a list row: the time for today, "Gestern"/"Yesterday", the
  // weekday within the last week, day and month within the year, else the
  // full date. `now` is a Date; both are read in the local time zone.
  function formatListDate(iso, now, lang) {
    if (!iso) return '';
    var d = new Date(iso);
    if (isNaN(d.getTime())) return '';
    var en = lang === 'en';
    var n = now || new Date();
    var day = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
    var today = new Date(n.getFullYear(), n.getMonth(), n.getDate()).getTime();
    var days = Math.round((today - day) / 86400000);
    var time = en ? formatTime12(d) : pad(d.getHours()) + ':' + pad(d.getMinutes());
    if (days === 0) return time;
    if (days === 1) return en ? 'Yesterday' : 'Gestern';
    if (days > 1 && days < 7) return WEEKDAYS[en ? 'en' : 'de'][d.getDay()];
    if (d.getFullYear() === n.getFullYear()) {
      return en ? MONTHS_EN[d.getMonth()] + ' ' + d.getDate() : pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.';
    }
    return en
      ? d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate())
      : pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.' + d.getFullYear();
  }

  var MONTHS_EN = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  function formatTime12(d) {
    var h = d.getHours() % 12 || 12;
    return h + ':' + pad(d.getMinutes()) + (d.getHours() < 12 ? ' AM' : ' PM');
  }

  // The full date of an open message.
  function formatFullDate(iso, lang) {
    if (!iso) return '';
    var d = new Date(iso);
    if (isNaN(d.getTime())) return '';
    if (lang === 'en') {
      return WEEKDAYS.en[d.getDay()] + ', ' + MONTHS_EN[d.getMonth()] + ' ' + d.getDate() + ', ' + d.getFullYear() +
        ' ' + formatTime12(d);
    }
    return WEEKDAYS.de[d.getDay()] + ' ' + pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.' + d.getFullYear() +
      ', ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  function formatSize(bytes, lang) {
    var b = Number(bytes) || 0;
    var sep = lang === 'en' ? '.' : ',';
    if (b < 1024) return b + ' B';
    var units = ['KB', 'MB', 'GB'];
    var v = b / 1024;
    var u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u += 1;
    }
    var text = v >= 10 ? String(Math.round(v)) : v.toFixed(1).replace('.', sep);
    return text + ' ' + units[u];
  }

  // --- paging ---------------------------------------------------------------

  // The rows to draw for a scroll position: the visible ones and `overscan`
  // more on each side, clamped to the list.
  function visibleRange(scrollTop, viewportHeight, rowHeight, total, overscan) {
    var o = overscan || 0;
    if (total <= 0 || rowHeight <= 0) return { first: 0, last: -1 };
    var first = Math.floor(Math.max(0, scrollTop) / rowHeight) - o;
    var last = Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewportHeight)) / rowHeight) + o - 1;
    if (first < 0) first = 0;
    if (last > total - 1) last = total - 1;
    if (first > last) first = last;
    return { first: first, last: last };
  }

  // The cache pages (of `pageSize` rows, numbered from 0) that hold the rows
  // first..last.
  function pagesForRows(first, last, pageSize) {
    var out = [];
    if (last < first || pageSize <= 0) return out;
    for (var p = Math.floor(first / pageSize); p <= Math.floor(last / pageSize); p++) out.push(p);
    return out;
  }

  // The position in the cache's newest-first order of display row `row`.
  function cacheIndexForRow(row, total, ascending) {
    return ascending ? total - 1 - row : row;
  }

  // Whether the list is near its end and older messages should be asked for.
  function needsOlder(lastVisible, total, state, margin) {
    if (!state || state.complete) return false;
    return lastVisible >= total - 1 - (margin || 0);
  }

  // --- replies and forwards -------------------------------------------------

  var PREFIX = /^\s*((re|aw|antw|fwd?|wg|wtr|tr)(\[\d+\])?\s*:\s*)+/i;

  function stripSubjectPrefixes(subject) {
    return String(subject || '').replace(PREFIX, '').trim();
  }

  function prefixed(prefix, subject) {
    var s = stripSubjectPrefixes(subject);
    return s ? prefix + ' ' + s : prefix;
  }

  function quoteText(text) {
    var lines = String(text || '').replace(/\r\n?/g, '\n').replace(/\n+$/, '').split('\n');
    return lines.map(function (l) { return l.startsWith('>') ? '>' + l : '> ' + l; }).join('\n');
  }

  function sameAddress(a, b) {
    return parseAddress(a).email.toLowerCase() === parseAddress(b).email.toLowerCase();
  }

  function containsAddress(list, address) {
    for (var i = 0; i < list.length; i++) if (sameAddress(list[i], address)) return true;
    return false;
  }

  // A reply to `message` (a MessageBody read from `folder`): to the
  // Reply-To addresses, else the sender; with `all`, everyone else in To
  // and Cc as Cc, leaving out the account's own addresses. The reference
  // marks the message answered once the reply has gone out.
  function buildReply(message, folder, options) {
    var o = options || {};
    var own = [o.email || ''].concat(o.aliases || []);
    var to = (message.reply_to && message.reply_to.length ? message.reply_to : [message.from]).filter(Boolean);
    var cc = [];
    if (o.all) {
      var others = (message.to || []).concat(message.cc || []);
      for (var i = 0; i < others.length; i++) {
        var a = others[i];
        if (!containsAddress(own, a) && !containsAddress(to, a) && !containsAddress(cc, a)) cc.push(a);
      }
    }
    var lang = o.lang === 'en' ? 'en' : 'de';
    var who = addressLabel(message.from || '');
    var when = formatFullDate(message.date, lang);
    var intro = lang === 'en'
      ? 'On ' + (when || 'an earlier date') + ', ' + who + ' wrote:'
      : 'Am ' + (when || 'früheren Datum') + ' schrieb ' + who + ':';
    var refs = (message.references || []).slice();
    if (message.message_id && refs.indexOf(message.message_id) < 0) refs.push(message.message_id);
    return {
      to: to,
      cc: cc,
      subject: prefixed(lang === 'en' ? 'Re:' : 'AW:', message.subject),
      body: '\n\n' + intro + '\n' + quoteText(message.text),
      in_reply_to: message.message_id || null,
      references: refs,
      replyToRef: { folder: folder, uid: message.uid, mode: 'reply' }
    };
  }

  // A forward of `message`: its header lines and text below the person's
  // own text; its attachments go along (listed in `attachments` for the
  // page to fetch).
  function buildForward(message, folder, options) {
    var o = options || {};
    var en = o.lang === 'en';
    var lines = [
      en ? '-------- Forwarded message --------' : '-------- Weitergeleitete Nachricht --------',
      (en ? 'Subject: ' : 'Betreff: ') + (message.subject || ''),
      (en ? 'Date: ' : 'Datum: ') + formatFullDate(message.date, en ? 'en' : 'de'),
      (en ? 'From: ' : 'Von: ') + (message.from || ''),
      (en ? 'To: ' : 'An: ') + (message.to || []).join(', ')
    ];
    if (message.cc && message.cc.length) lines.push('Cc: ' + message.cc.join(', '));
    var refs = (message.references || []).slice();
    if (message.message_id && refs.indexOf(message.message_id) < 0) refs.push(message.message_id);
    return {
      to: [],
      cc: [],
      subject: prefixed(en ? 'Fwd:' : 'WG:', message.subject),
      body: '\n\n' + lines.join('\n') + '\n\n' + String(message.text || ''),
      in_reply_to: null,
      references: refs,
      attachments: (message.attachments || []).filter(function (a) { return !a.inline; }),
      replyToRef: { folder: folder, uid: message.uid, mode: 'forward' }
    };
  }

  // --- reaching the server --------------------------------------------------

  // Error texts that mean the server could not be reached (the core queues a
  // change on them too); the page then says it is offline and works from the
  // cache.
  var OFFLINE_TEXTS = ['tcp connect', 'tls handshake', 'connection closed', 'connection reset', 'connection refused',
    'connection aborted', 'broken pipe', 'timed out', 'timeout', 'unreachable', 'no route to host', 'failed to lookup',
    'name or service not known', 'nodename nor servname', 'temporary failure in name resolution', 'dns error',
    'error sending request', 'imap read', 'imap write', 'imap flush', 'imap literal read', 'smtp read', 'smtp write',
    'smtp flush', 'smtp data', 'unexpected eof'];
  var SIGN_IN_TEXTS = ['oauth', 'auth', 'log in', 'invalid_grant', 'certificate required'];

  // 'offline', 'auth' or 'other' for a command's error text.
  function errorKind(text) {
    var s = String(text == null ? '' : text).replace(/[A-Z]+/g, function (c) { return c.toLowerCase(); });
    for (var i = 0; i < OFFLINE_TEXTS.length; i++) if (s.indexOf(OFFLINE_TEXTS[i]) >= 0) return 'offline';
    for (var j = 0; j < SIGN_IN_TEXTS.length; j++) if (s.indexOf(SIGN_IN_TEXTS[j]) >= 0) return 'auth';
    return 'other';
  }

  // Whether a message's `html` is only the core's rendering of its plain
  // text (a message without an HTML part): "<html><body>", the text with CR
  // dropped, LF as "<br/>" and "<" as "&lt;", "</body></html>". Such a
  // message is shown as text.
  function isRenderedText(text, html) {
    if (html == null) return true;
    var h = String(html);
    var t = String(text == null ? '' : text);
    if (h.slice(0, 12) !== '<html><body>' || h.slice(-14) !== '</body></html>') return false;
    // The length first (one pass, nothing built), then the beginning of the
    // text: showing an HTML body as its text by mistake is never unsafe, so
    // a long message is not compared whole.
    var length = 26;
    for (var i = 0; i < t.length; i++) {
      var c = t.charCodeAt(i);
      length += c === 13 ? 0 : c === 10 ? 5 : c === 60 ? 4 : 1;
    }
    if (length !== h.length) return false;
    var at = 12;
    var step = 65536;
    for (var from = 0; from < t.length && from < 4 * step; from += step) {
      var piece = t.slice(from, from + step).replace(/\r/g, '').replace(/</g, '&lt;').replace(/\n/g, '<br/>');
      if (h.substr(at, piece.length) !== piece) return false;
      at += piece.length;
    }
    return true;
  }

  var api = {
    decodeMailboxName: decodeMailboxName,
    decodeMailboxNameStrict: decodeMailboxNameStrict,
    encodeMailboxName: encodeMailboxName,
    folderTree: folderTree,
    flattenTree: flattenTree,
    findFolder: findFolder,
    roleRank: roleRank,
    roleLabels: ROLE_LABELS,
    folderNameProblem: folderNameProblem,
    newFolderName: newFolderName,
    renamedFolderName: renamedFolderName,
    parseAddress: parseAddress,
    splitAddressList: splitAddressList,
    isValidEmail: isValidEmail,
    addressLabel: addressLabel,
    readAddressList: readAddressList,
    checkOutgoing: checkOutgoing,
    maxAttachmentsBytes: MAX_ATTACHMENTS_BYTES,
    formatListDate: formatListDate,
    formatFullDate: formatFullDate,
    formatSize: formatSize,
    visibleRange: visibleRange,
    pagesForRows: pagesForRows,
    cacheIndexForRow: cacheIndexForRow,
    needsOlder: needsOlder,
    stripSubjectPrefixes: stripSubjectPrefixes,
    quoteText: quoteText,
    buildReply: buildReply,
    buildForward: buildForward,
    errorKind: errorKind,
    isRenderedText: isRenderedText
  };

  if (typeof module !== 'object' && root) {
    root.__HALVRIN__ = root.__HALVRIN__ || {};
    root.__HALVRIN__.mailCore = api;
  }
  return api;
})(typeof window !== 'undefined' ? window : null);

if (typeof module === 'object' && module.exports) module.exports = HalvrinMailCore;
