// The floor bench_page_open measures the mail application against: a page
// of the same window that makes the same core calls and writes what comes
// back as plain text, with nothing else around it.
const core = (name, args) => window.__HALVRIN__.core.invoke(name, args);
const rows = document.getElementById('rows');

function paintedThen(resolve) {
  requestAnimationFrame(() => setTimeout(resolve, 0));
}

function write(items) {
  rows.textContent = items.map((h) => `${h.date || ''}\t${h.from}\t${h.subject}`).join('\n');
}

// The same reads the application makes at start: its settings, then the
// first page of the last folder from the cache.
async function start() {
  await core('plugin:store|load', { path: 'mail.json' });
  const last = await core('plugin:store|get', { path: 'mail.json', key: 'last' });
  const page = await core('mail_cache_page', { accountId: last.accountId, folder: last.folder, page: 0, pageSize: 50 });
  write(page.items);
  paintedThen(() => performance.mark('halvrin:rows-painted'));
}

// One folder's first page from the cache, painted: milliseconds.
window.bareOpen = (accountId, folder) => new Promise((resolve, reject) => {
  const t0 = performance.now();
  core('mail_cache_page', { accountId, folder, page: 0, pageSize: 50 }).then((page) => {
    write(page.items);
    paintedThen(() => resolve(performance.now() - t0));
  }, reject);
});

// One message's round trip: milliseconds.
window.bareFetch = (account, folder, uid) => {
  const t0 = performance.now();
  return core('mail_fetch_message', { account, folder, uid }).then(() => performance.now() - t0);
};

start();

// The same scroll over a plain list of the same height whose rows are
// plain text lines (no markers, no reads): what the window itself costs.
window.bareScroll = (count, rowHeight, height, from, frames) => new Promise((resolve) => {
  let list = document.getElementById('bare-list');
  if (!list) {
    list = document.createElement('div');
    list.id = 'bare-list';
    Object.assign(list.style, { height: height + 'px', width: '400px', overflowY: 'auto', position: 'relative' });
    const spacer = document.createElement('div');
    spacer.style.height = count * rowHeight + 'px';
    list.append(spacer);
    for (let i = 0; i < Math.ceil(height / rowHeight) + 1; i++) {
      const row = document.createElement('div');
      Object.assign(row.style, { position: 'absolute', left: 0, right: 0, top: 0, height: rowHeight + 'px' });
      list.append(row);
    }
    document.body.replaceChildren(list);
  }
  list.scrollTop = from;
  const rows = Array.from(list.children).slice(1);
  const step = Math.round(height * 4);
  const deltas = [];
  let last = 0;
  function frame(t) {
    if (last) deltas.push(t - last);
    last = t;
    const first = Math.floor(list.scrollTop / rowHeight);
    rows.forEach((r, i) => {
      const n = Math.min(first + i, count - 1);
      r.style.transform = `translateY(${n * rowHeight}px)`;
      r.textContent = `Nachricht ${n}`;
    });
    const end = list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
    if (end || deltas.length >= frames) return resolve({ deltas, end, top: list.scrollTop });
    list.scrollTop += step;
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
});
