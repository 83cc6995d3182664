// The chat window's placeholder: shows that the core answers this page.
const status = document.getElementById('status');
const api = window.__HALVRIN__;
if (!api) {
  status.textContent = 'Kern antwortet: native bridge unavailable';
  status.dataset.state = 'error';
} else {
  api.core.invoke('get_system_info').then(
    (info) => {
      status.textContent = `Verbunden (${info && info.app_version ? info.app_version : 'Kern bereit'})`;
      status.dataset.state = 'ok';
    },
    (error) => {
      status.textContent = `Kern antwortet: ${error}`;
      status.dataset.state = 'error';
    });
}
