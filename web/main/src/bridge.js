// The pages' way to the native core: a thin layer over window.__HALVRIN__.
export function invoke(command, args) {
  const api = window.__HALVRIN__;
  if (!api) return Promise.reject('native bridge unavailable');
  return api.core.invoke(command, args);
}

export function listen(event, handler) {
  const api = window.__HALVRIN__;
  if (!api) return Promise.reject('native bridge unavailable');
  return api.event.listen(event, handler);
}

// Shows the outcome of a first call to the core in the element `status`.
export async function showBridgeState(status) {
  try {
    const info = await invoke('get_system_info');
    status.textContent = `Verbunden (${info && info.app_version ? info.app_version : 'Kern bereit'})`;
    status.dataset.state = 'ok';
  } catch (error) {
    status.textContent = `Kern antwortet: ${error}`;
    status.dataset.state = 'error';
  }
}
