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
