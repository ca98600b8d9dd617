// The print station's browser interface: reads the REST API under /api, follows the event
// stream /api/sse and changes the station through the same API. Plain DOM, no framework.
'use strict';

const PIN_KEY = 'halvex.pin';
const $ = (id) => document.getElementById(id);

const state = {
  pin: sessionStorage.getItem(PIN_KEY) || '',
  printers: [],
  selected: null,
  stream: null,
  retryDelay: 1000,
  retryTimer: 0,
  pinWaiters: [],
};

// ---------------------------------------------------------------------------------------
// The API

class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// Requests run one at a time: with a wrong or outdated PIN only one of them fails before the
// prompt, so a single typing error never locks this browser out.
let queue = Promise.resolve();

function api(path, options = {}) {
  const run = queue.then(() => request(path, options));
  queue = run.catch(() => {});
  return run;
}

function send(path, { method = 'GET', body } = {}, pin = state.pin) {
  const headers = { 'Accept': 'application/json' };
  if (pin) headers['X-Pin'] = pin;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  return fetch('/api' + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: 'no-store',
  });
}

async function readJson(response) {
  try {
    return await response.json();
  } catch (_) {
    return null;
  }
}

// Whether the answer is the PIN check's own: 401 "Invalid PIN" or the lock-out's 403.
function pinRefusal(response, data) {
  if (response.status === 401 && data && data.error === 'Invalid PIN') return 'wrong';
  if (response.status === 403 && data && data.retry_after_seconds !== undefined) return 'locked';
  return null;
}

async function request(path, options) {
  for (;;) {
    const response = await send(path, options);
    const data = await readJson(response);
    const refusal = pinRefusal(response, data);
    if (refusal) {
      await askForPin(refusal === 'locked' ? lockoutText(data.retry_after_seconds)
                                           : (state.pin ? 'Wrong PIN. Try again.' : ''));
      continue;
    }
    if (!response.ok) {
      throw new ApiError(response.status, (data && data.error) || response.statusText, data);
    }
    if (data === null) throw new ApiError(response.status, 'Unexpected answer from the print station', null);
    return data;
  }
}

function lockoutText(seconds) {
  return `Too many failed attempts. Try again in ${seconds} s.`;
}

// ---------------------------------------------------------------------------------------
// The PIN prompt: every request that needs a PIN waits for the same answer.

function askForPin(message) {
  return new Promise((resolve) => {
    state.pinWaiters.push(resolve);
    openPinDialog('unlock', message);
  });
}

let pinMode = 'unlock';

function openPinDialog(mode, message) {
  const dialog = $('pin-dialog');
  if (dialog.open && pinMode === mode) {
    if (message) showPinError(message);
    return;
  }
  pinMode = mode;
  $('pin-title').textContent = mode === 'unlock' ? 'Enter PIN' : 'Set web PIN';
  $('pin-help').textContent = mode === 'unlock'
    ? 'This print station is protected by a PIN.'
    : 'Browsers will need this PIN (4 to 6 digits).';
  $('pin-submit').textContent = mode === 'unlock' ? 'Unlock' : 'Save';
  $('pin-cancel').hidden = mode === 'unlock';
  const error = $('pin-error');
  error.textContent = message || '';
  error.hidden = !message;
  $('pin-input').value = '';
  if (!dialog.open) dialog.showModal();
  $('pin-input').focus();
}

function setupPinDialog() {
  const dialog = $('pin-dialog');
  // The unlock prompt cannot be dismissed: nothing works without the PIN.
  dialog.addEventListener('cancel', (event) => {
    if (pinMode === 'unlock') event.preventDefault();
  });
  $('pin-cancel').addEventListener('click', () => dialog.close());
  $('pin-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const pin = $('pin-input').value.trim();
    if (!/^[0-9]{4,6}$/.test(pin)) {
      showPinError('The PIN is 4 to 6 digits.');
      return;
    }
    if (pinMode === 'unlock') {
      // One check with the new PIN before the waiting requests go again.
      let response;
      try {
        response = await send('/health', {}, pin);
      } catch (_) {
        showPinError('The print station is not reachable.');
        return;
      }
      const data = await readJson(response);
      const refusal = pinRefusal(response, data);
      if (refusal) {
        showPinError(refusal === 'locked' ? lockoutText(data.retry_after_seconds) : 'Wrong PIN. Try again.');
        $('pin-input').value = '';
        return;
      }
      rememberPin(pin);
      dialog.close();
      const waiters = state.pinWaiters.splice(0);
      waiters.forEach((resolve) => resolve());
      restartStream();
    } else {
      dialog.close();
      await guarded(async () => {
        await api('/settings/server', { method: 'PUT', body: { pin } });
        rememberPin(pin);
        restartStream();
        toast('Web PIN set');
        await loadSettings();
      });
    }
  });
}

function showPinError(message) {
  const error = $('pin-error');
  error.textContent = message;
  error.hidden = false;
  $('pin-input').focus();
}

function rememberPin(pin) {
  state.pin = pin;
  if (pin) sessionStorage.setItem(PIN_KEY, pin);
  else sessionStorage.removeItem(PIN_KEY);
}

// ---------------------------------------------------------------------------------------
// Small view helpers (text only: names come from devices and printers, never markup)

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('data-')) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

function fillList(listId, emptyId, items, render) {
  const list = $(listId);
  list.replaceChildren(...items.map(render));
  $(emptyId).hidden = items.length > 0;
}

let toastTimer = 0;
function toast(message, isError = false) {
  const node = $('toast');
  node.textContent = message;
  node.classList.toggle('toast-error', isError);
  node.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { node.hidden = true; }, 4000);
}

async function guarded(action) {
  try {
    await action();
  } catch (error) {
    toast(error.message || String(error), true);
  }
}

function setStatus(kind, text) {
  $('status-dot').className = 'dot dot-' + kind;
  $('status-text').textContent = text;
}

const STATUS_WORDS = {
  connected: 'Ready',
  printing: 'Printing',
  disconnected: 'Offline',
  error: 'Error',
};

function formatMm(value) {
  return Number.isInteger(value) ? String(value) : value.toFixed(1);
}

function formatTime(text) {
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return '';
  return time.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
}

// ---------------------------------------------------------------------------------------
// Sections

async function loadHealth() {
  await api('/health');
}

async function loadPrinters() {
  const data = await api('/printers');
  state.printers = data.printers;
  const selected = data.printers.find((p) => p.isSelected);
  const selectedName = selected ? selected.name : null;
  fillList('printers', 'printers-empty', data.printers, (printer) => {
    const id = 'printer-' + data.printers.indexOf(printer);
    const radio = el('input', { type: 'radio', name: 'printer', id, value: printer.name, checked: printer.isSelected });
    radio.addEventListener('change', () => selectPrinter(printer.name));
    const status = el('span', { class: 'pill pill-' + printer.status, text: STATUS_WORDS[printer.status] || printer.status });
    const label = el('label', { class: 'grow', htmlFor: id }, [
      el('span', { class: 'name', text: printer.name }),
      printer.isDefault ? el('span', { class: 'muted small-text', text: ' system default' }) : null,
    ]);
    return el('li', { class: 'row' + (printer.isSelected ? ' selected' : ''), 'data-printer': printer.name },
              [radio, label, status]);
  });
  if (selectedName !== state.selected) {
    state.selected = selectedName;
    await loadSizes();
  }
}

async function selectPrinter(name) {
  await guarded(async () => {
    await api('/printers/selected', { method: 'PUT', body: { name } });
    await loadPrinters();
  });
}

async function loadSizes() {
  const name = state.selected;
  $('sizes-printer').textContent = name ? name : '';
  if (!name) {
    $('sizes-empty').textContent = 'Select a printer to see its print sizes.';
    fillList('sizes', 'sizes-empty', [], () => null);
    return;
  }
  const data = await api('/printers/' + encodeURIComponent(name) + '/sizes');
  if (state.selected !== name) return;  // the selection moved on meanwhile
  $('sizes-empty').textContent = 'This printer offers no print sizes.';
  fillList('sizes', 'sizes-empty', data.sizes, (size) => {
    const modes = [];
    if (size.normalEnabled) modes.push('normal');
    if (size.stripEnabled) modes.push('strip');
    return el('li', { class: 'row' + (modes.length ? '' : ' disabled'), 'data-size': size.name }, [
      el('span', { class: 'grow name', text: size.displayName }),
      el('span', { class: 'muted nowrap', text: `${formatMm(size.width)} × ${formatMm(size.height)} mm` }),
      el('span', { class: 'pill', text: modes.length ? modes.join(' + ') : 'off' }),
    ]);
  });
}

async function loadEvents() {
  const data = await api('/events');
  const count = $('events-count');
  count.textContent = String(data.count);
  count.hidden = false;
  fillList('events', 'events-empty', data.events, (event) => el('li', { class: 'row', 'data-event': event.eventcode }, [
    el('span', { class: 'grow' }, [
      el('span', { class: 'name', text: event.name || event.eventcode }),
      el('span', { class: 'muted small-text block', text: event.eventcode + (event.lastPhoto ? ' · ' + formatTime(event.lastPhoto) : '') }),
    ]),
    el('span', { class: 'pill', 'data-photos': String(event.photos), text: `${event.photos} ${event.photos === 1 ? 'photo' : 'photos'}` }),
  ]));
}

async function loadDevices() {
  const data = await api('/devices');
  $('devices-discovering').hidden = !data.isDiscovering;
  fillList('devices', 'devices-empty', data.devices, (device) => {
    const id = 'device-' + data.devices.indexOf(device);
    const toggle = el('input', { type: 'checkbox', id, class: 'switch', checked: device.enabled, role: 'switch' });
    toggle.addEventListener('change', () => guarded(async () => {
      try {
        await api('/devices/' + encodeURIComponent(device.id) + '/enabled', { method: 'PUT', body: { enabled: toggle.checked } });
      } finally {
        await loadDevices();
      }
    }));
    const where = `${device.host}:${device.port}` + (device.connection === 'usb' ? ' · USB' : '');
    return el('li', { class: 'row', 'data-device': device.id }, [
      el('label', { class: 'grow', htmlFor: id }, [
        el('span', { class: 'name', text: device.name }),
        el('span', { class: 'muted small-text block', text: where }),
      ]),
      toggle,
    ]);
  });
}

function marginsText(margins) {
  const m = margins.margins;
  if (m.isSimpleMode) {
    const parts = [];
    if (m.scalePixels !== null) parts.push(`scale ${m.scalePixels} px`);
    if (m.offsetXPixels !== null) parts.push(`x ${m.offsetXPixels} px`);
    if (m.offsetYPixels !== null) parts.push(`y ${m.offsetYPixels} px`);
    return parts.join(', ');
  }
  const sides = [['top', m.topMm], ['bottom', m.bottomMm], ['left', m.leftMm], ['right', m.rightMm]]
    .filter(([, v]) => v !== null).map(([k, v]) => `${k} ${v} mm`);
  return sides.length ? sides.join(', ') : 'none';
}

async function loadSettings() {
  const [settings, version, margins, auth] = await Promise.all([
    api('/settings'), api('/settings/version'), api('/settings/margins'), api('/auth/status'),
  ]);
  $('autoprint').checked = settings.autoprint;
  $('pin-state').textContent = settings.server.pinEnabled ? 'On' : 'Off';
  $('pin-change').textContent = settings.server.pinEnabled ? 'Change' : 'Set';
  $('pin-remove').hidden = !settings.server.pinEnabled;
  $('server-port').textContent = String(settings.server.port);
  $('margins').textContent = marginsText(margins);
  $('version').textContent = `${version.version} (${version.build})`;
  showAuth(auth.isAuthenticated, auth.user);
}

function showAuth(isAuthenticated, user) {
  if (!isAuthenticated) $('cloud').textContent = 'Not signed in';
  else if (user) $('cloud').textContent = 'Signed in as ' + (user.name || user.email || 'unknown');
  else $('cloud').textContent = 'Signed in';
}

// Every section on its own: one that fails says so and the others still show.
async function loadAll() {
  await loadHealth();
  const results = await Promise.allSettled([loadPrinters(), loadEvents(), loadDevices(), loadSettings()]);
  const failure = results.find((r) => r.status === 'rejected');
  if (failure) toast(failure.reason.message || String(failure.reason), true);
}

// ---------------------------------------------------------------------------------------
// Live updates

function restartStream() {
  if (state.stream) state.stream.close();
  state.stream = null;
  clearTimeout(state.retryTimer);
  connectStream();
}

function connectStream() {
  const url = '/api/sse' + (state.pin ? '?pin=' + encodeURIComponent(state.pin) : '');
  const stream = new EventSource(url);
  state.stream = stream;
  const on = (name, action) => stream.addEventListener(name, (event) => {
    if (state.stream !== stream) return;
    let data = {};
    try { data = JSON.parse(event.data); } catch (_) { /* keep {} */ }
    guarded(() => action(data));
  });

  on('connected', async () => {
    state.retryDelay = 1000;
    setStatus('ok', 'Connected · live');
    // Whatever changed while the stream was away.
    await loadAll();
    $('app').hidden = false;
  });
  on('initial_state', (data) => { $('autoprint').checked = data.autoprint; });
  on('printers_updated', () => loadPrinters());
  on('printer_selected', () => loadPrinters());
  on('devices_updated', () => loadDevices());
  on('devices_enabled_updated', () => loadDevices());
  on('events_updated', () => loadEvents());
  on('autoprint_updated', (data) => { $('autoprint').checked = data.autoprint; });
  on('auth_updated', () => loadSettings());
  on('watching_updated', () => {});
  on('ping', () => {});

  stream.onerror = () => {
    if (state.stream !== stream) return;
    // The browser's own retry gives up on refusals (PIN, cap); ours always tries again.
    stream.close();
    state.stream = null;
    setStatus('wait', 'Reconnecting…');
    state.retryTimer = setTimeout(reconnect, state.retryDelay);
    state.retryDelay = Math.min(state.retryDelay * 2, 8000);
  };
}

async function reconnect() {
  try {
    // Asks for the PIN here if that is why the stream was refused.
    await loadHealth();
  } catch (error) {
    // Not reachable yet: the stream's own failure schedules the next try.
  }
  if (!state.stream) connectStream();
}

// ---------------------------------------------------------------------------------------
// Controls

function setupControls() {
  $('printers-refresh').addEventListener('click', () => guarded(async () => {
    const data = await api('/printers/refresh', { method: 'POST' });
    toast(`${data.count} ${data.count === 1 ? 'printer' : 'printers'} found`);
    await loadPrinters();
  }));
  $('devices-discover').addEventListener('click', () => guarded(async () => {
    await api('/devices/discover', { method: 'POST' });
    await loadDevices();
  }));
  $('autoprint').addEventListener('change', (event) => guarded(async () => {
    const enabled = event.target.checked;
    try {
      const data = await api('/settings/autoprint', { method: 'PUT', body: { enabled } });
      $('autoprint').checked = data.autoprint;
    } catch (error) {
      $('autoprint').checked = !enabled;
      throw error;
    }
  }));
  $('pin-change').addEventListener('click', () => openPinDialog('set', ''));
  $('pin-remove').addEventListener('click', () => guarded(async () => {
    if (!confirm('Remove the web PIN? Anyone on this network can then change the print station.')) return;
    await api('/settings/server', { method: 'PUT', body: { pin: null } });
    rememberPin('');
    restartStream();
    toast('Web PIN removed');
    await loadSettings();
  }));
}

async function start() {
  setupPinDialog();
  setupControls();
  try {
    await loadAll();
    $('app').hidden = false;
  } catch (error) {
    setStatus('wait', 'Not reachable, retrying…');
  }
  connectStream();
}

start();
