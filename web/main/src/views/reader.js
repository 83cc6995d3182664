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
import { frameSkeleton, prepareLongMail } from '../sanitize.js';
import { modal, toast } from './dialogs.js';

const HTML_CLIP = 1536 * 1024; // characters of HTML shown before "show all"
const TEXT_CHUNK = 32 * 1024;
const TEXT_CLIP = 512 * 1024;
const ATTACHMENTS_SHOWN = 50;
const SLICE = 300; // elements of a message's HTML cleaned and put in at a time
const PREVIEW_CHARS = 32 * 1024; // of a long message's HTML, shown before the whole
const URL_RE = /\b(?:https?:\/\/|mailto:)[^\s<>"'`]+[^\s<>"'`.,;:!?)\]]/gi;

export class Reader {
  constructor(actions) {
    this.actions = actions;
    this.el = h('section.reader', { 'aria-live': 'polite' });
    this.showPlaceholder(t('selectMessage'));
    this.generation = 0;
  }

  showPlaceholder(text) {
    this.generation += 1;
    this.current = null;
    clear(this.el).append(h('div.reader-empty', null, icon('mailOpen', 'big'), h('p', null, text)));
  }

  // Opens message `ref` {folder, uid, header}; `clickTime` for the benchmark.
  async open(ref, clickTime) {
    const gen = ++this.generation;
    const acc = app.account();
    this.current = { ref, body: null };
    clear(this.el).append(h('div.reader-loading', null, h('div.spinner'), ref.header ? h('p', null, ref.header.subject) : null));
    performance.mark('halvrin:message-asked');
    let body;
    let fromCache = false;
    try {
      // The server's answer shows the message; then the cached command
      // reads it again and keeps it for reading offline. When the server
      // cannot be reached, the cached command answers from the cache.
      const direct = app.state.online ? await core.fetchMessage(acc, ref.folder, ref.uid).catch(() => null) : null;
      const cached = core.fetchMessageCached(acc, ref.folder, ref.uid);
      cached.catch(() => {});
      body = direct;
      if (!body) {
        const r = await cached;
        body = r.body;
        fromCache = r.fromCache;
        if (fromCache) app.setOnline(false, app.state.problem);
      }
    } catch (e) {
      if (gen !== this.generation) return;
      app.noteError(e);
      clear(this.el).append(h('div.reader-empty.error', null, icon('offline', 'big'), h('p', null, String(e))));
      return;
    }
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
    const content = h('div.reader-body');
    clear(this.el).append(headerBox, notices, ...calendar, content, attachments);

    if (!mailCore.isRenderedText(body.text, body.html)) {
      this.renderHtml(content, notices, ref, body, allowRemote, gen, clickTime, fromCache);
    } else {
      this.renderText(content, notices, body.text || '', gen);
      this.painted(clickTime);
    }
  }

  button(iconName, title, onclick, id, extra) {
    return h(`button.icon-button${extra ? '.' + extra : ''}`, { title, 'aria-label': title, onclick, id }, icon(iconName));
  }

  painted(clickTime) {
    requestAnimationFrame(() => setTimeout(() => {
      if (clickTime !== undefined) performance.measure('halvrin:message-open', { start: clickTime, end: performance.now() });
      this.el.dataset.painted = String(this.generation);
    }, 0));
  }

  renderHtml(content, notices, ref, body, allowRemote, gen, clickTime, fromCache) {
    let html = body.html;
    const clipped = html.length > HTML_CLIP && !this.unclipped;
    if (clipped) html = html.slice(0, HTML_CLIP);
    // Parsed in an inert document while the frame starts; cleaned and put
    // in slice by slice, the first before the frame is painted. A long
    // message paints its beginning first and then goes in whole.
    const long = prepareLongMail(html, allowRemote, PREVIEW_CHARS);
    let prep = long.preview || long.whole();
    const first = prep.next(SLICE);
    const frame = h('iframe.mail-frame', { sandbox: 'allow-same-origin', title: body.subject || '', referrerPolicy: 'no-referrer' });
    frame.srcdoc = frameSkeleton(allowRemote);
    let noticeShown = false;
    const noteBlocked = () => {
      if (noticeShown || allowRemote || !prep.blocked()) return;
      noticeShown = true;
      notices.prepend(h('div.notice.remote', { id: 'remote-notice' }, icon('offline'), h('span', null, t('remoteBlocked')),
        h('button', { id: 'allow-remote', onclick: () => this.render(ref, body, fromCache, true) }, t('remoteAllow'))));
    };
    frame.addEventListener('load', () => {
      if (gen !== this.generation) return;
      const doc = frame.contentDocument;
      if (!doc) return;
      const style = doc.createElement('style');
      style.textContent = prep.css;
      doc.head.append(style);
      const put = (nodes) => {
        for (const n of nodes) doc.body.append(doc.adoptNode(n));
      };
      if (first) put(first);
      noteBlocked();
      this.painted(clickTime);
      // The rest in slices of a few milliseconds each, so the window keeps
      // answering while a long message goes in.
      const rest = () => {
        if (gen !== this.generation) return;
        const until = performance.now() + 8;
        for (let nodes; performance.now() < until;) {
          nodes = prep.next(SLICE);
          if (!nodes) {
            noteBlocked();
            if (prep === long.preview) {
              // The beginning is on screen: now the whole message, its
              // first slice in place of the beginning.
              prep = long.whole();
              style.textContent = prep.css;
              const head = prep.next(SLICE) || [];
              doc.body.replaceChildren(...head.map((n) => doc.adoptNode(n)));
              setTimeout(rest, 0);
              return;
            }
            this.fillCids(doc, ref, gen);
            return;
          }
          put(nodes);
        }
        noteBlocked();
        setTimeout(rest, 0);
      };
      setTimeout(rest, 0);
      // A clicked link navigates the frame to about:blank#halvrin-link-N.
      frame.addEventListener('load', () => {
        if (gen !== this.generation) return;
        let href = '';
        try {
          href = frame.contentWindow.location.href;
        } catch (e) {
          href = '';
        }
        const m = /^about:blank#halvrin-link-(\d+)$/.exec(href);
        if (m && prep.links[Number(m[1])]) this.openLink(prep.links[Number(m[1])]);
        this.render(ref, body, fromCache, allowRemote);
      }, { once: true });
    }, { once: true });
    content.append(frame);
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
