// The message list: a virtual list over the folder's cached headers, read
// page by page from the cache (mail_cache_page) as it scrolls, brought up to
// date by mail_sync_folder and extended with mail_sync_older at its end.
// Only the rows on screen exist as elements, a fixed set that takes turns
// (row n is always drawn by element n modulo their number), so a folder of
// 100,000 messages scrolls like one of 100. A frame of scrolling reads the
// scroll position once, before it writes anything, and the height of the
// list comes from a resize observer: no layout is forced while it scrolls.
import * as core from '../bridge.js';
import mailCore from '../../../hub/mail-core.js';
import { h, icon } from '../dom.js';
import { lang, t } from '../i18n.js';
import * as app from '../app.js';
import { DRAG_TYPE } from './folders.js';

export const ROW_HEIGHT = 58;
const FIRST_PAGE = 50; // what the first paint of a folder waits for
const CHUNK = 250; // later reads from the cache
const OVERSCAN = 6;
const SYNC_LIMIT = 500;
const KEPT_CHUNKS = 16;

export class MessageList {
  constructor(actions) {
    this.actions = actions;
    this.total = 0;
    this.rows = new Map(); // cache index -> header
    this.chunks = new Map(); // chunk number -> 'loading' | 'done'
    this.search = null; // hits while a search is shown
    this.selection = new Set(); // uids
    this.anchor = -1;
    this.focusRow = -1;
    this.generation = 0;
    this.pool = []; // the row elements; element i draws the rows n with n % pool.length === i
    this.viewHeight = 0; // the list's height, kept by a resize observer
    this.spacerRows = -1;
    this.state = null;
    this.now = new Date();

    // Bars for a screen of rows, shown while the list flies by.
    this.bars = h('div.list-bars', { 'aria-hidden': 'true' });
    this.spacer = h('div.list-spacer');
    this.empty = h('div.list-empty', { hidden: true });
    this.scroller = h('div.list-scroll', { tabIndex: 0, role: 'listbox', 'aria-multiselectable': 'true', 'aria-label': t('folders') },
      this.bars, this.spacer, this.empty);
    this.countText = h('span.list-count');
    this.title = h('h2.list-title');
    this.searchInput = h('input.search-input', { type: 'search', placeholder: t('searchPlaceholder'), 'aria-label': t('search'), id: 'search' });
    this.searchAll = h('input', { type: 'checkbox', id: 'search-all' });
    this.sortButton = h('button.sort-button', { onclick: () => this.toggleSort() });
    this.older = h('div.list-older', { hidden: true }, t('loadingOlder'));
    this.el = h('section.list-pane', null,
      h('header.list-head', null,
        h('form.search-box', { onsubmit: (e) => { e.preventDefault(); this.runSearch(); } },
          icon('search'), this.searchInput,
          h('label.search-scope', { title: t('searchAll') }, this.searchAll, t('searchAll'))),
        h('div.list-title-row', null, this.title, this.countText, h('span.spacer'), this.sortButton,
          h('button.icon-button', { title: t('refresh') + ' (F5)', 'aria-label': t('refresh'), onclick: () => this.sync() }, icon('refresh')))),
      this.scroller, this.older);

    this.scroller.addEventListener('scroll', () => this.schedule(), { passive: true });
    this.scroller.addEventListener('click', (e) => this.onClick(e));
    this.scroller.addEventListener('dragstart', (e) => this.onDragStart(e));
    this.searchInput.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && this.search) {
        e.preventDefault();
        this.clearSearch();
      }
    });
    new ResizeObserver((entries) => {
      this.viewHeight = entries[entries.length - 1].contentRect.height;
      this.sizeBars();
      this.schedule();
    }).observe(this.scroller);
    this.renderSort();
  }

  // --- opening and refreshing -------------------------------------------------

  async open(accountId, folder, clickTime) {
    const gen = ++this.generation;
    this.accountId = accountId;
    this.folder = folder;
    this.search = null;
    this.searchInput.value = '';
    this.rows = new Map();
    this.chunks = new Map();
    this.selection.clear();
    this.anchor = this.focusRow = -1;
    this.total = 0;
    this.state = null;
    this.scroller.scrollTop = 0;
    this.renderTitle();
    this.clearRows();
    try {
      const first = await core.cachePage(accountId, folder, 0, FIRST_PAGE);
      if (gen !== this.generation) return;
      this.take(0, first);
      this.render();
      this.painted(clickTime);
    } catch (e) {
      if (gen === this.generation) this.showEmpty(String(e));
    }
    this.sync(gen);
  }

  // After the rows are on screen: the time from the click (or the start)
  // to the first painted frame, for the benchmarks.
  painted(clickTime) {
    requestAnimationFrame(() => setTimeout(() => {
      const now = performance.now();
      if (clickTime !== undefined) performance.measure('halvrin:folder-open', { start: clickTime, end: now });
      if (!performance.getEntriesByName('halvrin:rows-painted').length) performance.mark('halvrin:rows-painted');
      document.body.dataset.rows = String(this.total);
    }, 0));
  }

  // Brings the folder's cache up to date with the server, then re-reads
  // what is on screen.
  async sync(gen = this.generation) {
    const acc = app.account(this.accountId);
    if (!acc || this.search) return;
    this.syncing = true;
    try {
      const r = await core.syncFolder(acc, this.folder, SYNC_LIMIT);
      if (gen !== this.generation) return;
      if (!app.state.online || !app.state.reached) app.setOnline(true);
      app.refreshOutbox(acc.id);
      if (r.added || r.removed || r.updated || r.cached !== this.total || r.full) await this.reload(gen);
      this.state = r.state;
      this.renderTitle();
      this.maybeOlder();
    } catch (e) {
      if (gen === this.generation) app.noteError(e);
    } finally {
      this.syncing = false;
    }
  }

  // Re-reads the rows on screen from the cache (after a sync or a change).
  async reload(gen = this.generation) {
    const { first, last } = this.range();
    const pages = mailCore.pagesForRows(...this.cacheSpan(first, Math.max(last, first + FIRST_PAGE)), CHUNK);
    this.chunks = new Map();
    const loaded = new Map();
    let total = this.total;
    for (const p of pages.length ? pages : [0]) {
      const page = await core.cachePage(this.accountId, this.folder, p, CHUNK);
      if (gen !== this.generation) return;
      total = page.cached;
      this.state = page.state;
      page.items.forEach((hdr, i) => loaded.set(p * CHUNK + i, hdr));
      this.chunks.set(p, 'done');
    }
    this.rows = loaded;
    this.total = total;
    this.render(true);
    this.renderTitle();
    this.actions.listChanged();
  }

  take(page, result, size = FIRST_PAGE) {
    this.total = result.cached;
    this.state = result.state;
    result.items.forEach((hdr, i) => this.rows.set(page * size + i, hdr));
  }

  // The chunks of the cache that hold the rows on screen, read when missing.
  ensure(first, last) {
    if (this.search || last < first) return;
    const [a, b] = this.cacheSpan(first, last);
    for (const p of mailCore.pagesForRows(a, b, CHUNK)) {
      if (this.chunks.has(p)) continue;
      const needed = () => {
        for (let i = p * CHUNK; i < Math.min(this.total, (p + 1) * CHUNK); i++) if (!this.rows.has(i)) return true;
        return false;
      };
      if (!needed()) continue;
      this.chunks.set(p, 'loading');
      const gen = this.generation;
      core.cachePage(this.accountId, this.folder, p, CHUNK).then((page) => {
        if (gen !== this.generation) return;
        page.items.forEach((hdr, i) => this.rows.set(p * CHUNK + i, hdr));
        this.chunks.set(p, 'done');
        this.evict(p);
        if (page.cached !== this.total) this.total = page.cached;
        this.render(true);
      }, () => this.chunks.delete(p));
    }
  }

  // Keeps the headers of the chunks near the one just read and lets the
  // others go: a long list scrolled end to end holds a few thousand
  // headers, not all of them (selected ones stay).
  evict(near) {
    if (this.chunks.size <= KEPT_CHUNKS) return;
    for (const [p, st] of this.chunks) {
      if (st !== 'done' || Math.abs(p - near) <= KEPT_CHUNKS / 2) continue;
      this.chunks.delete(p);
      for (let i = p * CHUNK; i < (p + 1) * CHUNK; i++) {
        const hdr = this.rows.get(i);
        if (hdr && !this.selection.has(hdr.uid)) this.rows.delete(i);
      }
    }
  }

  cacheSpan(first, last) {
    const a = mailCore.cacheIndexForRow(first, this.total, app.state.ascending);
    const b = mailCore.cacheIndexForRow(last, this.total, app.state.ascending);
    return [Math.max(0, Math.min(a, b)), Math.max(a, b)];
  }

  maybeOlder() {
    if (this.search || this.loadingOlder || app.state.ascending || !app.state.online) return;
    const { last } = this.range();
    if (!mailCore.needsOlder(last, this.total, this.state, 20)) return;
    const acc = app.account(this.accountId);
    const gen = this.generation;
    this.loadingOlder = true;
    this.older.hidden = false;
    core.syncOlder(acc, this.folder, SYNC_LIMIT).then(async (r) => {
      if (gen !== this.generation) return;
      this.state = r.state;
      if (r.cached !== this.total) {
        this.total = r.cached;
        this.chunks = new Map([...this.chunks].filter(([p, s]) => s === 'done' && (p + 1) * CHUNK <= this.rows.size));
        this.render(true);
      }
    }, (e) => app.noteError(e)).finally(() => {
      this.loadingOlder = false;
      this.older.hidden = true;
    });
  }

  // --- search --------------------------------------------------------------------

  async runSearch() {
    const text = this.searchInput.value.trim();
    if (!text) return this.clearSearch();
    const acc = app.account(this.accountId);
    const gen = ++this.generation;
    this.title.textContent = t('search') + ': ' + text;
    this.countText.textContent = '…';
    try {
      const hits = await core.search(acc, { text, folder: this.searchAll.checked ? 'all' : this.folder }, 200);
      if (gen !== this.generation) return;
      this.search = hits;
      this.selection.clear();
      this.anchor = this.focusRow = -1;
      this.scroller.scrollTop = 0;
      this.clearRows();
      this.render(true);
      this.countText.textContent = t('searchResults', { n: hits.length });
      if (!hits.length) this.showEmpty(t('searchNone'));
    } catch (e) {
      if (gen !== this.generation) return;
      app.noteError(e);
      this.countText.textContent = String(e);
    }
  }

  clearSearch() {
    this.searchInput.value = '';
    if (this.search) this.open(this.accountId, this.folder);
  }

  // --- drawing -----------------------------------------------------------------------

  count() {
    return this.search ? this.search.length : this.total;
  }

  header(row) {
    if (this.search) return this.search[row] || null;
    return this.rows.get(mailCore.cacheIndexForRow(row, this.total, app.state.ascending)) || null;
  }

  folderOf(row) {
    const hdr = this.search ? this.search[row] : null;
    return hdr ? hdr.folder : this.folder;
  }

  // The bars take a screen's height and, by a negative margin, no place in
  // the list: a short list must not scroll because of them.
  sizeBars() {
    const height = Math.ceil(this.viewHeight);
    if (height === this.barsHeight) return;
    this.barsHeight = height;
    this.bars.style.height = height + 'px';
    this.bars.style.marginBottom = -height + 'px';
    for (let n = Math.ceil(height / ROW_HEIGHT) + 1 - this.bars.childElementCount; n > 0; n--) this.bars.append(h('span'));
  }

  // The list's height: from the resize observer, read once before it has
  // reported.
  viewport() {
    if (!this.viewHeight) this.viewHeight = this.scroller.clientHeight;
    return this.viewHeight;
  }

  range(top = this.scroller.scrollTop) {
    return mailCore.visibleRange(top, this.viewport(), ROW_HEIGHT, this.count(), OVERSCAN);
  }

  // While the list flies by (more than two screens a frame) its rows are
  // hidden behind bars that stay in view by themselves (sticky), so a frame
  // of flying writes nothing; nothing is read from the cache meanwhile.
  // Once it rests the rows are drawn where it stopped.
  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      // The frame's one read, before anything is written.
      const top = this.scroller.scrollTop;
      const flying = Math.abs(top - (this.lastTop || 0)) > 2 * this.viewport();
      this.lastTop = top;
      clearTimeout(this.restTimer);
      if (flying) {
        this.restTimer = setTimeout(this.rest, 120);
        if (!this.flying) {
          this.flying = true;
          this.scroller.classList.add('flying');
        }
        return;
      }
      if (this.flying) this.land();
      this.render(false, top);
      this.maybeOlder();
    });
  }

  land() {
    this.flying = false;
    this.scroller.classList.remove('flying');
  }

  rest = () => {
    this.land();
    this.render(true);
    this.maybeOlder();
  };

  // Hides every row (another folder, a search): they are drawn anew.
  clearRows() {
    for (const el of this.pool) {
      el.hidden = true;
      el._row = -1;
      el._hdr = undefined;
    }
    this.spacerRows = -1;
  }

  render(force, top = this.scroller.scrollTop) {
    const n = this.count();
    if (n !== this.spacerRows) {
      this.spacerRows = n;
      this.spacer.style.height = n * ROW_HEIGHT + 'px';
      if (!n && !this.search) this.showEmpty(t('emptyFolder'));
      else if (n) this.empty.hidden = true;
    }
    const { first, last } = this.range(top);
    const rows = last - first + 1;
    // More rows fit on screen than there are elements: more of them (they
    // are never taken away, so an element once found stays in the page).
    while (this.pool.length < rows + 2) this.pool.push(this.makeRow());
    const size = this.pool.length;
    for (let i = 0; i < size; i++) {
      const el = this.pool[i];
      // The row this element draws now: the one of the range that falls
      // to it, if any.
      let row = first + ((i - (first % size)) + size) % size;
      if (row > last) row = -1;
      if (row < 0) {
        if (!el.hidden) el.hidden = true;
        el._row = -1;
        continue;
      }
      const hdr = this.flying ? null : this.header(row);
      if (el._row !== row) {
        el._row = row;
        el.style.transform = `translateY(${row * ROW_HEIGHT}px)`;
        if (el.hidden) el.hidden = false;
        this.fill(el, row, hdr);
      } else if (force || el._hdr !== hdr) {
        this.fill(el, row, hdr);
      } else {
        this.mark(el, row, hdr);
      }
    }
    if (!this.flying) this.ensure(first, last);
  }

  makeRow() {
    const from = h('span.row-from');
    const date = h('span.row-date');
    const subject = h('span.row-subject');
    const snippet = h('span.row-snippet');
    const marks = h('span.row-marks', null, icon('reply', 'mark-answered'), icon('forward', 'mark-forwarded'), icon('clip', 'mark-attachment'));
    const star = h('button.row-star', { tabIndex: -1, 'aria-label': t('flag') }, icon('star'));
    const el = h('div.row', { role: 'option', draggable: true },
      h('span.row-dot'),
      h('div.row-main', null, h('div.row-top', null, from, marks, date), h('div.row-bottom', null, subject, snippet)),
      star);
    el._parts = { from, date, subject, snippet };
    el._row = -1;
    el._hdr = undefined;
    el.hidden = true;
    this.scroller.append(el);
    return el;
  }

  fill(el, row, hdr) {
    el._row = row;
    const p = el._parts;
    if (!hdr) {
      // A bar without text; one already is.
      if (el._hdr === null) return;
      el._hdr = null;
      el.className = 'row loading';
      el.removeAttribute('aria-selected');
      p.from.textContent = '';
      p.date.textContent = '';
      p.subject.textContent = '';
      p.snippet.textContent = '';
      return;
    }
    el._hdr = hdr;
    p.from.textContent = this.folderIsSent() ? (hdr.to && hdr.to.length ? mailCore.addressLabel(hdr.to[0]) : '') : mailCore.addressLabel(hdr.from || '') || '—';
    p.date.textContent = mailCore.formatListDate(hdr.date, this.now, lang);
    p.subject.textContent = hdr.subject || t('noSubject');
    p.snippet.textContent = hdr.snippet ? '– ' + hdr.snippet : this.search ? '– ' + mailCore.decodeMailboxName(hdr.folder) : '';
    this.mark(el, row, hdr);
  }

  mark(el, row, hdr) {
    if (!hdr) return;
    let cls = 'row';
    if (!hdr.seen) cls += ' unread';
    if (hdr.flagged) cls += ' flagged';
    if (hdr.answered) cls += ' answered';
    if (hdr.forwarded) cls += ' forwarded';
    if (hdr.has_attachments) cls += ' with-attachment';
    if (this.selection.has(this.key(row, hdr))) cls += ' selected';
    if (row === this.focusRow) cls += ' focus';
    if (el.className !== cls) el.className = cls;
    el.setAttribute('aria-selected', this.selection.has(this.key(row, hdr)) ? 'true' : 'false');
  }

  folderIsSent() {
    const f = (app.state.folders[this.accountId] || []).find((x) => x.name === this.folder);
    return !!f && (f.special_use === 'sent' || f.special_use === 'drafts');
  }

  // Search hits of several folders can share a UID: the key holds both.
  key(row, hdr) {
    return this.search ? hdr.folder + '\n' + hdr.uid : hdr.uid;
  }

  renderTitle() {
    if (this.search) return;
    const node = app.folderNodes(this.accountId).find((n) => n.name === this.folder);
    this.title.textContent = node ? node.label : mailCore.decodeMailboxName(this.folder || '');
    this.countText.textContent = this.total ? String(this.total) + (this.state && !this.state.complete && this.state.serverTotal > this.total ? ' / ' + this.state.serverTotal : '') : '';
  }

  renderSort() {
    this.sortButton.textContent = app.state.ascending ? t('sortOldest') : t('sortNewest');
  }

  toggleSort() {
    app.state.ascending = !app.state.ascending;
    app.saveSetting('ascending', app.state.ascending);
    this.renderSort();
    this.selection.clear();
    this.scroller.scrollTop = 0;
    this.render(true);
  }

  showEmpty(text) {
    this.empty.textContent = text;
    this.empty.hidden = false;
  }

  // --- selection -------------------------------------------------------------------------

  onClick(e) {
    const rowEl = e.target.closest('.row');
    if (!rowEl || rowEl._hdr == null) return;
    const row = rowEl._row;
    const hdr = rowEl._hdr;
    if (e.target.closest('.row-star')) {
      e.stopPropagation();
      this.actions.flag([this.ref(row)], !hdr.flagged);
      return;
    }
    if (e.shiftKey && this.anchor >= 0) {
      this.selection.clear();
      const [a, b] = this.anchor < row ? [this.anchor, row] : [row, this.anchor];
      for (let i = a; i <= b; i++) {
        const x = this.header(i);
        if (x) this.selection.add(this.key(i, x));
      }
    } else if (e.ctrlKey || e.metaKey) {
      const k = this.key(row, hdr);
      if (this.selection.has(k)) this.selection.delete(k);
      else this.selection.add(k);
      this.anchor = row;
    } else {
      this.selection.clear();
      this.selection.add(this.key(row, hdr));
      this.anchor = row;
    }
    this.focusRow = row;
    this.render();
    this.selectionChanged(this.selection.size === 1 && !e.shiftKey && !(e.ctrlKey || e.metaKey));
  }

  selectionChanged(open) {
    const refs = this.selected();
    if (open && refs.length === 1) this.actions.open(refs[0]);
    else this.actions.selection(refs);
  }

  // The selected messages as {folder, uid, header, row}.
  selected() {
    const out = [];
    if (this.search) {
      this.search.forEach((hdr, row) => {
        if (this.selection.has(this.key(row, hdr))) out.push({ folder: hdr.folder, uid: hdr.uid, header: hdr, row });
      });
      return out;
    }
    for (const [i, hdr] of this.rows) {
      if (this.selection.has(hdr.uid)) {
        const row = mailCore.cacheIndexForRow(i, this.total, app.state.ascending);
        out.push({ folder: this.folder, uid: hdr.uid, header: hdr, row });
      }
    }
    // Selected rows whose headers are not read (select all over a long
    // list) still count by their UIDs.
    if (out.length < this.selection.size) {
      const have = new Set(out.map((r) => r.uid));
      for (const k of this.selection) if (!have.has(k)) out.push({ folder: this.folder, uid: k, header: null, row: -1 });
    }
    return out;
  }

  ref(row) {
    const hdr = this.header(row);
    return { folder: this.folderOf(row), uid: hdr.uid, header: hdr, row };
  }

  move(step, extend) {
    const n = this.count();
    if (!n) return;
    let row = this.focusRow < 0 ? 0 : Math.min(n - 1, Math.max(0, this.focusRow + step));
    const hdr = this.header(row);
    if (!hdr) return;
    this.focusRow = row;
    if (!extend) {
      this.selection.clear();
      this.anchor = row;
    }
    this.selection.add(this.key(row, hdr));
    this.scrollIntoView(row);
    this.render();
    this.selectionChanged(!extend);
  }

  selectAll() {
    if (this.search) this.search.forEach((hdr, row) => this.selection.add(this.key(row, hdr)));
    else for (const hdr of this.rows.values()) this.selection.add(hdr.uid);
    this.render();
    this.selectionChanged(false);
  }

  scrollIntoView(row) {
    const top = row * ROW_HEIGHT;
    if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
    else if (top + ROW_HEIGHT > this.scroller.scrollTop + this.scroller.clientHeight) {
      this.scroller.scrollTop = top + ROW_HEIGHT - this.scroller.clientHeight;
    }
  }

  // --- changes seen at once --------------------------------------------------------------

  // Applies a change to the rows in memory before the server answers.
  patch(uids, fn) {
    const want = new Set(uids);
    const rows = this.search || this.rows.values();
    for (const hdr of rows) if (want.has(hdr.uid)) fn(hdr);
    this.render(true);
  }

  // Takes messages out of the list at once (moved or deleted); the rows
  // after them move up. The next sync reads the cache again.
  drop(uids) {
    const want = new Set(uids);
    if (this.search) {
      this.search = this.search.filter((hdr) => !want.has(hdr.uid));
    } else {
      const removed = [];
      for (const [i, hdr] of this.rows) if (want.has(hdr.uid)) removed.push(i);
      removed.sort((a, b) => a - b);
      const rows = new Map();
      for (const [i, hdr] of this.rows) {
        if (want.has(hdr.uid)) continue;
        let below = 0;
        while (below < removed.length && removed[below] < i) below += 1;
        rows.set(i - below, hdr);
      }
      this.rows = rows;
      this.total = Math.max(0, this.total - removed.length);
    }
    for (const u of uids) this.selection.delete(u);
    this.render(true);
    this.renderTitle();
  }

  onDragStart(e) {
    const rowEl = e.target.closest('.row');
    if (!rowEl || !rowEl._hdr) return;
    const k = this.key(rowEl._row, rowEl._hdr);
    if (!this.selection.has(k)) {
      this.selection.clear();
      this.selection.add(k);
      this.render();
    }
    const refs = this.selected().filter((r) => r.folder === this.folderOf(rowEl._row));
    e.dataTransfer.setData(DRAG_TYPE, JSON.stringify({ folder: refs[0].folder, uids: refs.map((r) => r.uid) }));
    e.dataTransfer.effectAllowed = 'copyMove';
  }
}
