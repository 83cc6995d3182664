// An open message: its header, actions, text or sanitised HTML in a
// sandboxed frame, attachments to save, calendar invitations with their
// method, and the raw source on request. Remote images and style loads stay
// blocked until the person allows them for this message; links open through
// the desktop's default handler after a click, never in the window.
import * as core from '../bridge.js';
import mailCore from '../../../hub/mail-core.js';
import { clear, h, icon } from '../dom.js';
import { lang, t } from '../i18n.js';
import * as app from '../app.js';
import { frameSkeleton, prepareMail, readyCleaner } from '../sanitize.js';
import { modal, toast } from './dialogs.js';

const HTML_CLIP = 1536 * 1024; // characters of HTML shown before "show all"
const TEXT_CHUNK = 32 * 1024;
const TEXT_CLIP = 512 * 1024;
const ATTACHMENTS_SHOWN = 50;
const SLICE = 300; // elements of a message's HTML cleaned and put in at a time
const FIRST_SLICE = 120; // elements before the first paint: about a screenful
const URL_RE = /\b(?:https?:\/\/|mailto:)[^\s<>"'`]+[^\s<>"'`.,;:!?)\]]/gi;

// Runs `fn` when the window has nothing else to do.
const idle = window.requestIdleCallback ? (fn) => window.requestIdleCallback(fn, { timeout: 2000 }) : (fn) => setTimeout(fn, 200);
const CLEAR_MS = 4; // of taking a left message down, at a time
const SPINNER_AFTER = 400; // ms of waiting for a message before the spinner shows
// A message read is kept for reading offline after this long without
// scrolling or keys, or this long at the latest (ms).
const KEEP_WHEN_QUIET = 1000;
const KEEP_LATEST = 1500;

// A small message of the usual kinds of markup, for warmUp.
const WARM_UP_MAIL = '<html><head><style>td{padding:4px}.x{color:#333}</style></head><body>' +
  Array.from({ length: 24 }, (_, i) => `<table class="x" width="100%"><tr><td><h2>${i}</h2><p>Text <b>fett</b> <i>kursiv</i> ` +
    `<a href="https://example.org/${i}">Link</a></p><img src="cid:${i}" width="40" height="40"></td></tr></table>`).join('') +
  '</body></html>';

export class Reader {
  constructor(actions) {
    this.actions = actions;
    // What a message shows is drawn into `view`, again for every message.
    // A message's HTML goes into a frame of `frameBox`, which stays in the
    // document from one message to the next: a frame taken out of the
    // document is unloaded, and a new one takes a load before it can show
    // anything.
    this.view = h('div.reader-view');
    this.frameBox = h('div.reader-frame.off');
    this.el = h('section.reader', { 'aria-live': 'polite' }, this.view, this.frameBox);
    this.frame = null; // {el, allowRemote, done, loaded: Promise, onLink}
    this.generation = 0;
    this.showPlaceholder(t('selectMessage'));
    // Made ready before the first message, while the window is idle.
    idle(() => {
      readyCleaner();
      if (!this.frame) this.frameFor(false).loaded.then(() => idle(() => this.warmUp()));
    });
  }

  // Shows `nodes` in place of a message; the frame lets its message go
  // when the window has time for it.
  show(...nodes) {
    if (!this.frameBox.classList.contains('off')) {
      this.frameBox.classList.add('off');
      idle(() => this.clearFrame(false));
    }
    clear(this.view).append(...nodes);
  }

  // The first message cleaned and laid out takes far longer than the next
  // (the engine has not compiled the cleaner's code yet, nor met the
  // frame's fonts): a small sample message goes through the same steps
  // into the hidden frame while the window is idle, and out again.
  warmUp() {
    const doc = this.frame && this.frame.done && this.frameBox.classList.contains('off') ? this.frame.el.contentDocument : null;
    if (!doc || !doc.body || doc.body.firstChild) return;
    const prep = prepareMail(WARM_UP_MAIL, false);
    for (let nodes; (nodes = prep.next(SLICE));) for (const n of nodes) doc.body.append(doc.importNode(n, true));
    doc.getElementById('halvrin-mail-style').textContent = prep.css;
    void doc.body.offsetHeight;
    this.clearFrame(true);
    doc.getElementById('halvrin-mail-style').textContent = '';
  }

  // Empties the hidden frame: at once (`now`), or a few milliseconds at a
  // time. A long message is many thousands of elements; taken down in one
  // go they would hold the window, and the next message should not wait
  // for them either.
  clearFrame(now) {
    const doc = this.frame && this.frame.done ? this.frame.el.contentDocument : null;
    const body = doc && doc.body;
    if (!body || !body.firstChild || !this.frameBox.classList.contains('off')) return;
    if (now) {
      body.replaceChildren();
      return;
    }
    const until = performance.now() + CLEAR_MS;
    while (body.lastChild && performance.now() < until) body.lastChild.remove();
    if (body.lastChild) setTimeout(() => this.clearFrame(false), 0);
  }

  showPlaceholder(text) {
    this.generation += 1;
    this.current = null;
    this.show(h('div.reader-empty', null, icon('mailOpen', 'big'), h('p', null, text)));
  }

  // Opens message `ref` {folder, uid, header}; `clickTime` for the benchmark.
  async open(ref, clickTime) {
    const gen = ++this.generation;
    const acc = app.account();
    this.current = { ref, body: null };
    performance.mark('halvrin:message-asked');
    // The server's answer shows the message; the cached command then reads
    // it again and keeps it for reading offline, in a quiet moment soon.
    // When the server cannot be reached, the cached command answers from
    // the cache.
    const direct = app.state.online ? core.fetchMessage(acc, ref.folder, ref.uid).catch(() => null) : Promise.resolve(null);
    // The spinner only for an answer that keeps one waiting: a quick one
    // would just flash it, and its animation keeps the window drawing.
    const loading = h('div.reader-loading', null, ref.header ? h('p', null, ref.header.subject) : null);
    this.show(loading);
    const spin = setTimeout(() => loading.prepend(h('div.spinner')), SPINNER_AFTER);
    // What is left of the last message goes while the server answers.
    this.clearFrame(true);
    let body = await direct;
    let fromCache = false;
    if (body) {
      const kept = { folder: ref.folder, uid: ref.uid, subject: body.subject };
      app.whenQuiet(() => core.fetchMessageCached(acc, ref.folder, ref.uid)
        .then(() => performance.mark('halvrin:message-kept', { detail: kept }), () => {}), KEEP_WHEN_QUIET, KEEP_LATEST);
    } else {
      try {
        const r = await core.fetchMessageCached(acc, ref.folder, ref.uid);
        body = r.body;
        fromCache = r.fromCache;
        if (fromCache) app.setOnline(false, app.state.problem);
      } catch (e) {
        clearTimeout(spin);
        if (gen !== this.generation) return;
        app.noteError(e);
        this.show(h('div.reader-empty.error', null, icon('offline', 'big'), h('p', null, String(e))));
        return;
      }
    }
    clearTimeout(spin);
    if (gen !== this.generation) return;
    performance.mark('halvrin:message-fetched');
    this.current.body = body;
    this.render(ref, body, fromCache, false, clickTime);
    performance.mark('halvrin:message-rendered');
  }

  render(ref, body, fromCache, allowRemote, clickTime) {
    const gen = this.generation;
    const flags = body.flags || {};
    const who = (list) => list.map((a) => h('span.addr', { title: mailCore.parseAddress(a).email }, mailCore.addressLabel(a)));
    const sep = (nodes) => nodes.flatMap((n, i) => (i ? [', ', n] : [n]));
    const headerBox = h('header.reader-head', null,
      h('div.reader-actions', null,
        this.button('reply', t('reply'), () => this.actions.reply(ref, body, false), 'reply'),
        this.button('replyAll', t('replyAll'), () => this.actions.reply(ref, body, true), 'reply-all'),
        this.button('forward', t('forward'), () => this.actions.forward(ref, body), 'forward'),
        h('span.spacer'),
        this.button('star', flags.flagged ? t('unflag') : t('flag'), () => this.actions.flag([ref], !flags.flagged), 'flag-message', flags.flagged ? 'on' : ''),
        this.button(flags.seen === false ? 'mailOpen' : 'mail', t('markUnread'), () => this.actions.markSeen([ref], false), 'mark-unread'),
        this.button('move', t('moveTo'), () => this.actions.moveDialog([ref]), 'move-message'),
        this.button('trash', t('delete'), () => this.actions.remove([ref], false), 'delete-message'),
        this.button('code', t('source'), () => this.showSource(ref), 'show-source')),
      h('h1.reader-subject', null, body.subject || t('noSubject')),
      h('div.reader-meta', null,
        h('div.avatar.large', null, (mailCore.addressLabel(body.from || '?')[0] || '?').toUpperCase()),
        h('div.meta-lines', null,
          h('div.meta-from', null, h('strong', null, mailCore.addressLabel(body.from || '')),
            h('span.muted', null, ' <' + mailCore.parseAddress(body.from || '').email + '>')),
          body.to && body.to.length ? h('div.meta-line', null, h('span.muted', null, t('to') + ': '), sep(who(body.to))) : null,
          body.cc && body.cc.length ? h('div.meta-line', null, h('span.muted', null, t('cc') + ': '), sep(who(body.cc))) : null),
        h('div.meta-date', null, mailCore.formatFullDate(body.date, lang),
          fromCache ? h('div.badge', { title: t('fromCache') }, icon('offline'), t('fromCache')) : null)));
    const notices = h('div.reader-notices');
    const calendar = (body.calendar_parts || []).map((c) => this.calendarCard(c));
    const attachments = this.attachmentList(ref, body);
    if (!mailCore.isRenderedText(body.text, body.html)) {
      this.show(headerBox, notices, ...calendar, attachments);
      this.renderHtml(notices, ref, body, allowRemote, gen, clickTime, fromCache);
    } else {
      const content = h('div.reader-body');
      this.show(headerBox, notices, ...calendar, content, attachments);
      this.renderText(content, notices, body.text || '', gen);
      this.painted(clickTime);
    }
  }

  button(iconName, title, onclick, id, extra) {
    return h(`button.icon-button${extra ? '.' + extra : ''}`, { title, 'aria-label': title, onclick, id }, icon(iconName));
  }

  // After the message's first paint: the time from the click for the
  // benchmark, then `after`.
  painted(clickTime, after) {
    const gen = this.generation;
    requestAnimationFrame(() => setTimeout(() => {
      if (clickTime !== undefined) performance.measure('halvrin:message-open', { start: clickTime, end: performance.now() });
      this.el.dataset.painted = String(gen);
      if (after) after();
    }, 0));
  }

  // The frame for a message, with the skeleton and policy for
  // `allowRemote`: the one in place when it still shows its empty
  // skeleton (a clicked link navigates it away), else a new one.
  frameFor(allowRemote) {
    const f = this.frame;
    if (f && f.allowRemote === allowRemote) {
      const doc = f.el.contentDocument;
      const ours = doc && doc.documentElement && doc.documentElement.dataset.halvrinFrame === (allowRemote ? 'remote' : 'blocked');
      if (!f.done || ours) return f;
    }
    if (f) f.el.remove();
    const el = h('iframe.mail-frame', { sandbox: 'allow-same-origin', referrerPolicy: 'no-referrer' });
    el.srcdoc = frameSkeleton(allowRemote);
    const frame = { el, allowRemote, done: false, onLink: null };
    frame.loaded = new Promise((resolve) => el.addEventListener('load', () => {
      frame.done = true;
      resolve();
      // Every later load is a clicked link: the frame went to
      // about:blank#halvrin-link-N.
      el.addEventListener('load', () => {
        if (frame.onLink) frame.onLink();
      });
    }, { once: true }));
    this.frame = frame;
    this.frameBox.append(el);
    return frame;
  }

  renderHtml(notices, ref, body, allowRemote, gen, clickTime, fromCache) {
    let html = body.html;
    const clipped = html.length > HTML_CLIP && !this.unclipped;
    if (clipped) html = html.slice(0, HTML_CLIP);
    const frame = this.frameFor(allowRemote);
    frame.onLink = null;
    frame.el.title = body.subject || '';
    this.frameBox.classList.remove('off');
    // Parsed and cleaned bit by bit: the first screenful now, while the
    // frame gets ready, the rest in slices once it is painted.
    const prep = prepareMail(html, allowRemote);
    const first = prep.next(FIRST_SLICE);
    let noticeShown = false;
    const noteBlocked = () => {
      if (noticeShown || allowRemote || !prep.blocked()) return;
      noticeShown = true;
      notices.prepend(h('div.notice.remote', { id: 'remote-notice' }, icon('offline'), h('span', null, t('remoteBlocked')),
        h('button', { id: 'allow-remote', onclick: () => this.render(ref, body, fromCache, true) }, t('remoteAllow'))));
    };
    const fill = () => {
      if (gen !== this.generation) return;
      const doc = frame.el.contentDocument;
      if (!doc || !doc.body) return;
      const style = doc.getElementById('halvrin-mail-style');
      style.textContent = prep.css;
      // Copies: the frame never holds a node of the parser's document.
      const put = (nodes) => {
        for (const n of nodes) doc.body.append(doc.importNode(n, true));
      };
      // A frame emptied when its message was left is at its top already.
      if (doc.body.firstChild) {
        doc.body.replaceChildren();
        if (doc.scrollingElement) doc.scrollingElement.scrollTop = 0;
      }
      if (first) put(first);
      noteBlocked();
      // A clicked link: the address by its number, opened outside; the
      // message is drawn again in a frame of its own.
      frame.onLink = () => {
        if (gen !== this.generation) return;
        let href = '';
        try {
          href = frame.el.contentWindow.location.href;
        } catch (e) {
          href = '';
        }
        const m = /^about:blank#halvrin-link-(\d+)$/.exec(href);
        if (m && prep.links[Number(m[1])]) this.openLink(prep.links[Number(m[1])]);
        this.render(ref, body, fromCache, allowRemote);
      };
      // The rest in slices of a few milliseconds each, so the window keeps
      // answering while a long message goes in.
      let css = prep.css;
      const rest = () => {
        if (gen !== this.generation) return;
        const until = performance.now() + 8;
        let nodes = [];
        while (nodes && performance.now() < until) {
          nodes = prep.next(SLICE);
          if (nodes) put(nodes);
        }
        if (prep.css !== css) style.textContent = css = prep.css;
        noteBlocked();
        if (nodes) setTimeout(rest, 0);
        else this.fillCids(doc, ref, gen);
      };
      // The first screenful is painted before the rest goes in.
      this.painted(clickTime, rest);
    };
    if (frame.done) fill();
    else frame.loaded.then(fill);
    if (clipped) {
      notices.append(h('div.notice', null, h('span', null, t('clipped', { size: mailCore.formatSize(body.html.length, lang) })),
        h('button', { onclick: () => { this.unclipped = true; this.render(ref, body, false, allowRemote); this.unclipped = false; } }, t('showAll'))));
    }
  }

  openLink(href) {
    document.body.dataset.lastLink = href;
    if (/^mailto:/i.test(href)) {
      const address = decodeURIComponent(href.slice(7).split('?')[0]);
      this.actions.composeTo(address);
      return;
    }
    if (/^https?:\/\//i.test(href)) core.openExternal(href).catch((e) => toast(String(e), 'error'));
  }

  // Inline images of the message's own parts (cid:), one fetch per part.
  async fillCids(doc, ref, gen) {
    const images = Array.from(doc.querySelectorAll('[data-halvrin-cid]'));
    const acc = app.account();
    const urls = new Map();
    for (const img of images) {
      const cid = img.getAttribute('data-halvrin-cid');
      try {
        if (!urls.has(cid)) {
          const b64 = await core.fetchAttachment(acc, ref.folder, ref.uid, { contentId: cid });
          if (gen !== this.generation) return;
          const body = this.current && this.current.body;
          const part = body && (body.attachments || []).find((a) => (a.content_id || '') === cid.replace(/^<|>$/g, ''));
          const type = part && /^image\//i.test(part.mime_type) ? part.mime_type : 'image/png';
          urls.set(cid, URL.createObjectURL(new Blob([base64Bytes(b64)], { type })));
        }
        img.setAttribute('src', urls.get(cid));
      } catch (e) {
        // A missing part leaves the image empty.
      }
    }
  }

  renderText(content, notices, text, gen) {
    const box = h('div.text-body');
    content.append(box);
    let shown = text;
    if (text.length > TEXT_CLIP && !this.unclipped) {
      shown = text.slice(0, TEXT_CLIP);
      notices.append(h('div.notice', null, h('span', null, t('clipped', { size: mailCore.formatSize(text.length, lang) })),
        h('button', { onclick: () => { clear(box); this.appendText(box, text, gen); } }, t('showAll'))));
    }
    this.appendText(box, shown, gen);
    box.addEventListener('click', (e) => {
      const a = e.target.closest('[data-href]');
      if (a) this.openLink(a.dataset.href);
    });
  }

  // Long texts go in chunks, one per frame, so the window keeps answering.
  appendText(box, text, gen) {
    let at = 0;
    const step = () => {
      if (gen !== this.generation) return;
      const end = Math.min(text.length, at + TEXT_CHUNK);
      let cut = end;
      if (end < text.length) {
        const nl = text.lastIndexOf('\n', end);
        if (nl > at) cut = nl + 1;
      }
      box.append(linkified(text.slice(at, cut)));
      at = cut;
      if (at < text.length) requestAnimationFrame(step);
    };
    step();
  }

  attachmentList(ref, body) {
    const list = (body.attachments || []).filter((a) => !a.inline || !a.content_id);
    if (!list.length) return h('div.attachments', { hidden: true });
    const ul = h('ul.attachment-list');
    const box = h('div.attachments', null, h('h3', null, icon('clip'), t('attachments', { n: list.length })), ul);
    let shown = 0;
    const more = h('button.more', null);
    const showMore = () => {
      const next = list.slice(shown, shown + ATTACHMENTS_SHOWN);
      shown += next.length;
      for (const a of next) {
        ul.append(h('li.attachment', null,
          h('span.att-icon', null, extension(a.filename)),
          h('span.att-text', null, h('span.att-name', { title: a.filename }, a.filename),
            h('small', null, mailCore.formatSize(a.size, lang))),
          h('button.icon-button', { title: t('saveAttachment'), 'aria-label': t('saveAttachment') + ' ' + a.filename,
            dataset: { part: a.part_id }, onclick: () => this.saveAttachment(ref, a) }, icon('download'))));
      }
      if (shown < list.length) {
        more.textContent = t('moreAttachments', { n: list.length - shown });
        ul.after(more);
      } else {
        more.remove();
      }
    };
    more.addEventListener('click', showMore);
    showMore();
    return box;
  }

  // Saves through the web view's own download, into the desktop's
  // download folder.
  async saveAttachment(ref, a) {
    try {
      const b64 = await core.fetchAttachment(app.account(), ref.folder, ref.uid, { partId: a.part_id });
      const url = URL.createObjectURL(new Blob([base64Bytes(b64)], { type: 'application/octet-stream' }));
      const link = h('a', { href: url, download: safeFileName(a.filename), hidden: true });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      toast(t('saved', { name: a.filename }));
    } catch (e) {
      app.noteError(e);
      toast(String(e), 'error');
    }
  }

  calendarCard(part) {
    const ev = parseIcs(part.ics);
    const method = String(part.method || 'PUBLISH').toUpperCase();
    const label = t('calMethod_' + method) !== 'calMethod_' + method ? t('calMethod_' + method) : method;
    return h('div.calendar-card', { dataset: { method } },
      icon('calendar', 'big'),
      h('div', null,
        h('div.cal-kind', null, label, h('span.method-tag', null, method)),
        h('strong', null, ev.SUMMARY || t('invitation')),
        ev.DTSTART ? h('div', null, h('span.muted', null, t('calWhen') + ': '), icsDate(ev.DTSTART) + (ev.DTEND ? ' – ' + icsDate(ev.DTEND) : '')) : null,
        ev.LOCATION ? h('div', null, h('span.muted', null, t('calWhere') + ': '), ev.LOCATION) : null));
  }

  async showSource(ref) {
    let text;
    try {
      text = decodeUtf8(base64Bytes(await core.fetchRaw(app.account(), ref.folder, ref.uid)));
    } catch (e) {
      app.noteError(e);
      toast(String(e), 'error');
      return;
    }
    modal(t('source'), () => h('div.dialog-body', null, h('pre.source', { id: 'message-source' }, text.length > 4 * 1024 * 1024 ? text.slice(0, 4 * 1024 * 1024) + '\n…' : text)), { wide: true });
  }
}

function linkified(text) {
  const frag = document.createDocumentFragment();
  let last = 0;
  URL_RE.lastIndex = 0;
  for (let m; (m = URL_RE.exec(text));) {
    if (m.index > last) frag.append(text.slice(last, m.index));
    frag.append(h('span.link', { dataset: { href: m[0] }, title: m[0], tabIndex: 0 }, m[0]));
    last = m.index + m[0].length;
  }
  if (last < text.length) frag.append(text.slice(last));
  const chunk = h('div.text-chunk');
  chunk.append(frag);
  return chunk;
}

export function base64Bytes(b64) {
  const bin = atob(String(b64));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function decodeUtf8(bytes) {
  return new TextDecoder('utf-8', { fatal: false }).decode(bytes);
}

function extension(name) {
  const m = /\.([a-z0-9]{1,4})$/i.exec(name || '');
  return m ? m[1].toUpperCase() : 'FILE';
}

// A name the download can use: no folders, no control characters.
export function safeFileName(name) {
  const s = String(name || 'anhang').replace(/[\u0000-\u001f\u007f/\\]/g, '_').replace(/^\.+/, '_').trim();
  return s.slice(0, 200) || 'anhang';
}

function parseIcs(text) {
  const lines = String(text || '').replace(/\r\n[ \t]/g, '').replace(/\n[ \t]/g, '').split(/\r?\n/);
  const ev = {};
  let inEvent = false;
  for (const l of lines) {
    if (/^BEGIN:VEVENT/i.test(l)) inEvent = true;
    else if (/^END:VEVENT/i.test(l)) break;
    else if (inEvent) {
      const m = /^([A-Z-]+)(?:;[^:]*)?:(.*)$/i.exec(l);
      if (m && !(m[1].toUpperCase() in ev)) ev[m[1].toUpperCase()] = m[2].replace(/\\n/gi, ' ').replace(/\\([,;\\])/g, '$1');
    }
  }
  return ev;
}

function icsDate(v) {
  const m = /^(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2})(\d{2})(Z)?)?/.exec(v);
  if (!m) return v;
  if (!m[4]) return mailCore.formatFullDate(`${m[1]}-${m[2]}-${m[3]}T00:00:00`, lang).replace(/,? ?\d{1,2}:\d{2}( [AP]M)?$/, '');
  const iso = `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6]}${m[7] ? 'Z' : ''}`;
  return mailCore.formatFullDate(iso, lang);
}
