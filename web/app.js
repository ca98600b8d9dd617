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
  events: [],
  watching: [],
  isAuthenticated: false,
  discoveryTimer: 0,
  lockedUntil: 0,
  lockoutTimer: 0,
  pinFailures: 0,
  lastPinFailure: 0,
};

// The station locks a browser out after every third wrong PIN in a row, and forgets a
// browser's failures ten minutes after the last one.
const PIN_TRIES = 3;
const PIN_FAILURES_KEPT_MS = 600 * 1000;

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
    let refusal = pinRefusal(response, data);
    if (refusal === 'wrong') refusal = await afterWrongPin(state.pin);
    else if (refusal === 'locked') startLockout(data.retry_after_seconds);
    if (refusal) {
      await askForPin(refusal === 'locked' ? '' : (state.pin ? 'Wrong PIN. Try again.' : ''));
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
  return `Locked after too many wrong PINs. Try again in ${seconds}\u00a0s.`;
}

// Counts a refused PIN (a missing one too: the station counts it). When that may have been
// the refusal that locked this browser out, the station's own answer says so and for how
// long: answers 'locked' (the count-down runs) or 'wrong'.
async function afterWrongPin(pin) {
  const now = Date.now();
  if (now - state.lastPinFailure > PIN_FAILURES_KEPT_MS) state.pinFailures = 0;
  state.lastPinFailure = now;
  state.pinFailures += 1;
  if (state.pinFailures % PIN_TRIES !== 0) return 'wrong';
  let response;
  try {
    response = await send('/health', {}, pin);
  } catch (_) {
    return 'wrong';
  }
  const data = await readJson(response);
  const refusal = pinRefusal(response, data);
  if (refusal === 'locked') {
    startLockout(data.retry_after_seconds);
    return 'locked';
  }
  // Not locked after all (the count was off): that look was one more failure.
  if (refusal === 'wrong') {
    state.pinFailures += 1;
    state.lastPinFailure = Date.now();
  }
  return 'wrong';
}

// The lock-out counts down in the prompt; trying again before it ends would only fail.
function startLockout(seconds) {
  // A lock starts the station's count of failures again.
  state.pinFailures = 0;
  state.lockedUntil = Date.now() + Math.max(0, Number(seconds) || 0) * 1000;
  clearInterval(state.lockoutTimer);
  const tick = () => {
    const left = Math.ceil((state.lockedUntil - Date.now()) / 1000);
    if (left > 0) {
      showPinError(lockoutText(left));
      $('pin-submit').disabled = true;
      return;
    }
    clearInterval(state.lockoutTimer);
    state.lockedUntil = 0;
    $('pin-submit').disabled = false;
    $('pin-error').hidden = true;
    $('pin-input').focus();
  };
  tick();
  state.lockoutTimer = setInterval(tick, 1000);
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
  if (!state.lockedUntil) {
    const error = $('pin-error');
    error.textContent = message || '';
    error.hidden = !message;
  }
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
      // The answer to this PIN replaces the last one.
      if (!state.lockedUntil) $('pin-error').hidden = true;
      // One check with the new PIN before the waiting requests go again.
      let response;
      try {
        response = await send('/health', {}, pin);
      } catch (_) {
        showPinError('The print station is not reachable.');
        return;
      }
      const data = await readJson(response);
      let refusal = pinRefusal(response, data);
      if (refusal === 'wrong') refusal = await afterWrongPin(pin);
      else if (refusal === 'locked') startLockout(data.retry_after_seconds);
      if (refusal) {
        if (refusal === 'wrong') showPinError('Wrong PIN. Try again.');
        $('pin-input').value = '';
        return;
      }
      state.pinFailures = 0;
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

// A port change moves the page to another origin, whose session storage is empty: the PIN
// travels in the new address's fragment (which never reaches a server) and leaves the
// address at once.
function takePinFromAddress() {
  const match = /^#pin=([0-9]{4,6})$/.exec(location.hash);
  if (!match) return;
  rememberPin(match[1]);
  history.replaceState(null, '', location.pathname + location.search);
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

// A list is rebuilt only when what it shows changed, so a tap never lands on a row that is
// being replaced by an equal one. `force` rebuilds anyway (a control must show the truth again).
function fillList(listId, emptyId, items, render, force = false) {
  const list = $(listId);
  const shown = JSON.stringify(items);
  if (force || list.dataset.shown !== shown) {
    list.replaceChildren(...items.map(render));
    list.dataset.shown = shown;
  }
  if (emptyId) $(emptyId).hidden = items.length > 0;
}

function showError(id, message) {
  const node = $(id);
  node.textContent = message || '';
  node.hidden = !message;
}

// Runs a control's request; its failure is shown at the control (or as a toast without one).
async function attempt(errorId, action) {
  if (errorId) showError(errorId, '');
  try {
    await action();
    return true;
  } catch (error) {
    const message = error.message || String(error);
    if (errorId) showError(errorId, message);
    else toast(message, true);
    return false;
  }
}

// A small yes/no question; answers a Promise of true or false.
function confirmAction(title, text, confirmLabel) {
  const dialog = $('confirm-dialog');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = confirmLabel;
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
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

async function loadPrinters(force = false) {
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
  }, force);
  $('printers-none-selected').hidden = data.printers.length === 0 || selectedName !== null;
  if (selectedName !== state.selected) {
    state.selected = selectedName;
    await loadSizes();
  }
}

async function selectPrinter(name) {
  try {
    await api('/printers/selected', { method: 'PUT', body: { name } });
    await loadPrinters();
  } catch (error) {
    toast(error.message || String(error), true);
    // The radio moved on its own: show the selection the station really has.
    await loadPrinters(true).catch(() => {});
  }
}

function configPath(printer) {
  return '/printers/' + encodeURIComponent(printer) + '/config';
}

const MODE_LABELS = { normal: 'Normal', strip: 'Photo Strip(s)' };

async function loadSizes(force = false) {
  const name = state.selected;
  $('sizes-printer').textContent = name ? name : '';
  if (!name) {
    $('sizes-empty').textContent = 'Select a printer to see its print sizes.';
    fillList('sizes', 'sizes-empty', [], () => null);
    $('rotation').hidden = true;
    return;
  }
  const [data, config] = await Promise.all([
    api('/printers/' + encodeURIComponent(name) + '/sizes'), api(configPath(name)),
  ]);
  if (state.selected !== name) return;  // the selection moved on meanwhile
  $('sizes-empty').textContent = 'This printer offers no print sizes.';
  fillList('sizes', 'sizes-empty', data.sizes.map((size) => ({ ...size, printer: name })), (size) => {
    const index = data.sizes.findIndex((s) => s.name === size.name);
    const modes = [];
    if (size.normalEnabled) modes.push('normal');
    if (size.stripEnabled) modes.push('strip');
    const modeSwitch = (mode, on) => {
      const id = `size-${index}-${mode}`;
      const box = el('input', { type: 'checkbox', id, class: 'switch', role: 'switch', checked: on, 'data-mode': mode });
      box.addEventListener('change', () => setSizeMode(name, size.name, mode, box.checked));
      return el('label', { class: 'mode', htmlFor: id }, [box, el('span', { text: MODE_LABELS[mode] })]);
    };
    const adjust = el('button', { type: 'button', class: 'ghost small', text: 'Margins',
                                  title: 'Adjust Print Area - ' + size.displayName });
    adjust.hidden = modes.length === 0;
    adjust.addEventListener('click', () => openMargins({ printer: name, size, modes }));
    return el('li', { class: 'row wrap' + (modes.length ? '' : ' disabled'), 'data-size': size.name }, [
      el('span', { class: 'grow' }, [
        el('span', { class: 'name', text: size.displayName }),
        el('span', { class: 'muted small-text block', text: `${formatMm(size.width)} × ${formatMm(size.height)} mm` }),
      ]),
      adjust,
      el('span', { class: 'modes full' }, [modeSwitch('normal', size.normalEnabled), modeSwitch('strip', size.stripEnabled)]),
    ]);
  }, force);
  $('rotate-landscape').checked = config.rotateLandscape === true;
  $('rotate-portrait').checked = config.rotatePortrait === true;
  $('rotation').hidden = false;
}

// Switches one mode of a size on or off: the printer's list of switched-off sizes is read
// again right before it is written, so a change made elsewhere meanwhile is kept.
async function setSizeMode(printer, pageSize, mode, enabled) {
  const entry = `${pageSize}/${mode}`;
  await attempt('sizes-error', async () => {
    try {
      const config = await api(configPath(printer));
      const disabled = config.disabledSizes.filter((key) => key !== entry);
      if (!enabled) disabled.push(entry);
      await api(configPath(printer), { method: 'PUT', body: { disabledSizes: disabled } });
    } finally {
      // The switch shows what the station holds, also when the change was refused.
      await loadSizes(true).catch(() => {});
    }
  });
}

async function setRotation(member, on) {
  const printer = state.selected;
  if (!printer) return;
  await attempt('sizes-error', async () => {
    try {
      await api(configPath(printer), { method: 'PUT', body: { [member]: on } });
    } finally {
      await loadSizes(true).catch(() => {});
    }
  });
}

async function loadEvents() {
  const data = await api('/events');
  state.events = data.events;
  const count = $('events-count');
  count.textContent = String(data.count);
  count.hidden = false;
  fillList('events', 'events-empty', data.events, (event) => {
    const autoprint = el('button', { type: 'button', class: 'ghost small', text: 'Auto-Print', 'data-action': 'autoprint' });
    autoprint.addEventListener('click', () => openAutoprint(event));
    const overrides = el('button', { type: 'button', class: 'ghost small', text: 'Size Overrides', 'data-action': 'overrides' });
    overrides.addEventListener('click', () => openOverrides(event));
    return el('li', { class: 'row wrap', 'data-event': event.eventcode }, [
      el('span', { class: 'grow' }, [
        el('span', { class: 'name', text: event.name || event.eventcode }),
        el('span', { class: 'muted small-text block', text: event.eventcode + (event.lastPhoto ? ' · ' + formatTime(event.lastPhoto) : '') }),
      ]),
      el('span', { class: 'pill', 'data-photos': String(event.photos), text: `${event.photos} ${event.photos === 1 ? 'photo' : 'photos'}` }),
      el('span', { class: 'row-actions' }, [autoprint, overrides]),
    ]);
  });
  showWatching();
}

async function loadDevices(force = false) {
  const data = await api('/devices');
  // A search that ends changes no device by itself: look again until it has ended.
  clearTimeout(state.discoveryTimer);
  if (data.isDiscovering) state.discoveryTimer = setTimeout(() => guarded(() => loadDevices()), 1000);
  $('devices-discovering').hidden = !data.isDiscovering;
  $('devices-discover').disabled = data.isDiscovering;
  fillList('devices', 'devices-empty', data.devices, (device) => {
    const id = 'device-' + data.devices.indexOf(device);
    const toggle = el('input', { type: 'checkbox', id, class: 'switch', checked: device.enabled, role: 'switch' });
    toggle.addEventListener('change', () => guarded(async () => {
      try {
        await api('/devices/' + encodeURIComponent(device.id) + '/enabled', { method: 'PUT', body: { enabled: toggle.checked } });
      } finally {
        await loadDevices(true);
      }
    }));
    let remove = null;
    if (device.isManual) {
      remove = el('button', { type: 'button', class: 'ghost small danger', text: 'Remove', 'data-action': 'remove' });
      remove.addEventListener('click', () => removeDevice(device));
    }
    const where = `${device.host}:${device.port}` + (device.connection === 'usb' ? ' · USB' : '');
    return el('li', { class: 'row', 'data-device': device.id }, [
      el('label', { class: 'grow', htmlFor: id }, [
        el('span', { class: 'name', text: device.name }),
        el('span', { class: 'muted small-text block', text: where }),
      ]),
      remove,
      toggle,
    ]);
  }, force);
  // While a search runs, "nothing found" is not the answer yet.
  if (data.isDiscovering) $('devices-empty').hidden = true;
}

async function removeDevice(device) {
  if (!(await confirmAction('Remove device?', `${device.name} (${device.host}:${device.port}) is no longer polled for photos.`, 'Remove'))) return;
  await guarded(async () => {
    await api('/devices/' + encodeURIComponent(device.id), { method: 'DELETE' });
    toast('Device removed');
    await loadDevices();
  });
}

// "192.168.1.100" or "192.168.1.100:6000"; the station checks both parts.
function parseAddress(text) {
  const trimmed = text.trim();
  const colon = trimmed.indexOf(':');
  if (colon < 0) return { host: trimmed };
  return { host: trimmed.slice(0, colon), port: trimmed.slice(colon + 1).split(':')[0] };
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
  const [settings, version, margins] = await Promise.all([
    api('/settings'), api('/settings/version'), api('/settings/margins'),
  ]);
  $('autoprint').checked = settings.autoprint;
  $('pin-state').textContent = settings.server.pinEnabled ? 'On' : 'Off';
  $('pin-change').textContent = settings.server.pinEnabled ? 'Change' : 'Set';
  $('pin-remove').hidden = !settings.server.pinEnabled;
  $('pin-open').hidden = settings.server.pinEnabled;
  const port = $('server-port');
  if (document.activeElement !== port) port.value = String(settings.server.port);
  port.dataset.stored = String(settings.server.port);
  $('margins').textContent = marginsText(margins);
  $('version').textContent = `${version.version} (${version.build})`;
}

// ---------------------------------------------------------------------------------------
// The cloud account

async function loadCloud() {
  const auth = await api('/auth/status');
  state.isAuthenticated = auth.isAuthenticated;
  let text = 'Not signed in';
  if (auth.isAuthenticated) text = auth.user ? 'Signed in as ' + (auth.user.name || auth.user.email || 'unknown') : 'Signed in';
  $('cloud').textContent = text;
  $('cloud-login').hidden = auth.isAuthenticated;
  $('cloud-logout').hidden = !auth.isAuthenticated;
  $('cloud-signed-in').hidden = !auth.isAuthenticated;
  if (!auth.isAuthenticated) {
    fillList('search-results', null, [], () => null);
    showError('search-error', '');
  }
  await loadWatching();
}

async function loadWatching() {
  const data = await api('/auth/watching');
  state.watching = data.watching;
  showWatching();
}

function eventName(code) {
  const event = state.events.find((e) => e.eventcode === code);
  return event && event.name ? event.name : '';
}

function showWatching() {
  const rows = state.watching.map((code) => ({ code, name: eventName(code) }));
  fillList('watching', 'watching-empty', rows, ({ code, name }) => {
    const stop = el('button', { type: 'button', class: 'ghost small danger', text: 'Stop watching' });
    stop.addEventListener('click', () => setWatching(code, false));
    return el('li', { class: 'row', 'data-watching': code }, [
      el('span', { class: 'grow' }, [
        el('span', { class: 'name', text: name || code }),
        name ? el('span', { class: 'muted small-text block', text: code }) : null,
      ]),
      stop,
    ]);
  });
  markSearchResults();
}

async function setWatching(code, watch) {
  await guarded(async () => {
    const data = await api('/auth/watching/' + encodeURIComponent(code), { method: 'PUT', body: { watch } });
    state.watching = data.watching;
    showWatching();
  });
}

function markSearchResults() {
  for (const row of $('search-results').children) {
    const watched = state.watching.includes(row.dataset.cloudEvent);
    const button = row.querySelector('button');
    button.textContent = watched ? 'Watching' : 'Watch';
    button.disabled = watched;
  }
}

// ---------------------------------------------------------------------------------------
// Margins: the default margins and those of one size and mode of a printer

const MARGIN_FIELDS = [
  // field, printer-option key, whole pixels?
  ['scalePixels', 'scale', true], ['offsetXPixels', 'offset-x-px', true], ['offsetYPixels', 'offset-y-px', true],
  ['topMm', 'page-top', false], ['bottomMm', 'page-bottom', false], ['leftMm', 'page-left', false],
  ['rightMm', 'page-right', false], ['bleedHorizontalMm', 'bleed-horizontal', false],
  ['bleedVerticalMm', 'bleed-vertical', false], ['offsetXMm', 'offset-x', false], ['offsetYMm', 'offset-y', false],
];
// A page margin or bleed of (nearly) nothing is stored as no entry, as the desktop does.
const DROPPED_WHEN_NIL = ['page-top', 'page-bottom', 'page-left', 'page-right', 'bleed-horizontal', 'bleed-vertical'];

const marginsEdit = { target: null, mode: 'normal', options: {} };

function marginInput(field) {
  return $('margins-form').querySelector(`[data-field="${field}"]`);
}

function showMargins(values) {
  for (const [field, , whole] of MARGIN_FIELDS) {
    const value = values[field];
    marginInput(field).value = value === null || value === undefined ? '' : (whole ? String(value) : formatMm(value));
  }
}

// The form's values; an empty field is unset (null).
function readMargins() {
  const values = {};
  for (const [field, , whole] of MARGIN_FIELDS) {
    const text = marginInput(field).value.trim();
    values[field] = text === '' ? null : (whole ? Math.trunc(Number(text)) : Number(text));
  }
  return values;
}

function optionKey(size, mode) {
  return `${size.name}/${mode}`;
}

function marginsFromOptions(options) {
  const values = {};
  for (const [field, key, whole] of MARGIN_FIELDS) {
    const text = options[key];
    const number = text === undefined || text === null ? NaN : (whole ? parseInt(text, 10) : parseFloat(text));
    values[field] = Number.isNaN(number) ? null : number;
  }
  return values;
}

// The size's stored options with their margin entries replaced; null when nothing is left.
function optionsWithMargins(options, values) {
  const result = { ...options };
  for (const [field, key, whole] of MARGIN_FIELDS) {
    delete result[key];
    const value = values[field];
    if (value === null) continue;
    if (!whole && DROPPED_WHEN_NIL.includes(key) && Math.abs(value) < 0.05) continue;
    result[key] = whole ? String(value) : value.toFixed(2);
  }
  return Object.keys(result).length ? result : null;
}

async function loadSizeMargins() {
  const { printer, size } = marginsEdit.target;
  const config = await api('/printers/' + encodeURIComponent(printer) + '/config');
  marginsEdit.options = config.options[optionKey(size, marginsEdit.mode)] || {};
  showMargins(marginsFromOptions(marginsEdit.options));
}

// target: null for the default margins, else { printer, size, modes }.
async function openMargins(target) {
  marginsEdit.target = target;
  showError('margins-error', '');
  const modes = $('margins-modes');
  if (target) {
    $('margins-title').textContent = 'Adjust Print Area - ' + target.size.displayName;
    $('margins-empty-hint').textContent = 'An empty field follows the default margins.';
    marginsEdit.mode = target.modes[0];
    modes.hidden = target.modes.length < 2;
    for (const radio of modes.querySelectorAll('input')) {
      radio.checked = radio.value === marginsEdit.mode;
      radio.disabled = !target.modes.includes(radio.value);
    }
  } else {
    $('margins-title').textContent = 'Adjust Print Area';
    $('margins-empty-hint').textContent = 'An empty field is not set.';
    modes.hidden = true;
  }
  showMargins({});
  $('margins-dialog').showModal();
  await attempt('margins-error', async () => {
    if (target) await loadSizeMargins();
    else showMargins((await api('/settings/margins')).margins);
  });
}

async function applyMargins() {
  const form = $('margins-form');
  if (!form.reportValidity()) return;
  const values = readMargins();
  const target = marginsEdit.target;
  const done = await attempt('margins-error', async () => {
    if (!target) {
      await api('/settings/margins', { method: 'PUT', body: { margins: values } });
      return;
    }
    // The size's other options are kept: read them again right before writing.
    const path = '/printers/' + encodeURIComponent(target.printer) + '/config';
    const config = await api(path);
    const key = optionKey(target.size, marginsEdit.mode);
    const options = optionsWithMargins(config.options[key] || {}, values);
    await api(path, { method: 'PUT', body: { options: { [key]: options } } });
  });
  if (!done) return;
  $('margins-dialog').close();
  toast(target ? `Margins of ${target.size.displayName} (${marginsEdit.mode}) saved` : 'Default margins saved');
  if (!target) await guarded(loadSettings);
}

function setupMargins() {
  $('margins-default').addEventListener('click', () => openMargins(null));
  $('margins-cancel').addEventListener('click', () => $('margins-dialog').close());
  $('margins-form').addEventListener('submit', (event) => {
    event.preventDefault();
    applyMargins();
  });
  $('margins-reset').addEventListener('click', () => {
    for (const [field] of MARGIN_FIELDS) marginInput(field).value = '0';
  });
  $('bleed-dnp').addEventListener('click', () => {
    marginInput('bleedHorizontalMm').value = '2.0';
    marginInput('bleedVerticalMm').value = '1.7';
  });
  $('bleed-off').addEventListener('click', () => {
    marginInput('bleedHorizontalMm').value = '0.0';
    marginInput('bleedVerticalMm').value = '0.0';
  });
  for (const radio of $('margins-modes').querySelectorAll('input')) {
    radio.addEventListener('change', () => {
      marginsEdit.mode = radio.value;
      attempt('margins-error', loadSizeMargins);
    });
  }
}

// ---------------------------------------------------------------------------------------
// An event's cloud auto-print rule and size overrides

const autoprintEdit = { code: '', copies: 0 };

function eventPath(code) {
  return '/events/' + encodeURIComponent(code);
}

function showCopies() {
  const copies = autoprintEdit.copies;
  $('copies').textContent = String(copies);
  $('copies-hint').textContent = copies === 0
    ? 'Only print photos with copy metadata'
    : `Print every photo (+${copies} to metadata copies)`;
  $('copies-down').disabled = copies <= 0;
  $('copies-up').disabled = copies >= 10;
}

function autoprintTypes() {
  return [...$('autoprint-form').querySelectorAll('input[name="type"]')];
}

function showAutoprintWarning() {
  $('autoprint-warning').hidden = autoprintTypes().some((box) => box.checked);
}

async function openAutoprint(event) {
  autoprintEdit.code = event.eventcode;
  $('autoprint-event').textContent = event.name ? `${event.name} · ${event.eventcode}` : event.eventcode;
  showError('autoprint-error', '');
  $('autoprint-save').disabled = true;
  $('autoprint-dialog').showModal();
  const loaded = await attempt('autoprint-error', async () => {
    const { config } = await api(eventPath(event.eventcode) + '/autoprint');
    const types = config.enabledTypes || ['photo', 'ai-photo', 'layout'];
    for (const box of autoprintTypes()) box.checked = types.includes(box.value);
    autoprintEdit.copies = Number.isInteger(config.additionalCopies) ? config.additionalCopies : 0;
    showCopies();
    showAutoprintWarning();
  });
  $('autoprint-save').disabled = !loaded;
}

async function saveAutoprint() {
  const enabledTypes = autoprintTypes().filter((box) => box.checked).map((box) => box.value);
  $('autoprint-save').disabled = true;
  const saved = await attempt('autoprint-error', () =>
    api(eventPath(autoprintEdit.code) + '/autoprint',
        { method: 'PUT', body: { enabledTypes, additionalCopies: autoprintEdit.copies } }));
  $('autoprint-save').disabled = false;
  if (!saved) return;
  $('autoprint-dialog').close();
  toast('Cloud auto-print saved');
}

function setupAutoprint() {
  $('autoprint-cancel').addEventListener('click', () => $('autoprint-dialog').close());
  $('autoprint-form').addEventListener('submit', (event) => {
    event.preventDefault();
    saveAutoprint();
  });
  $('copies-down').addEventListener('click', () => { autoprintEdit.copies = Math.max(0, autoprintEdit.copies - 1); showCopies(); });
  $('copies-up').addEventListener('click', () => { autoprintEdit.copies = Math.min(10, autoprintEdit.copies + 1); showCopies(); });
  for (const box of autoprintTypes()) box.addEventListener('change', showAutoprintWarning);
}

const overridesEdit = { code: '', overrides: {} };

function showOverrides() {
  const entries = Object.entries(overridesEdit.overrides);
  fillList('overrides', 'overrides-empty', entries, ([from, to]) => {
    const rotated = typeof to === 'string' && to.endsWith(':r');
    const target = rotated ? to.slice(0, -2) : String(to);
    const remove = el('button', { type: 'button', class: 'ghost small danger', text: 'Remove',
                                  title: 'Remove override', 'aria-label': 'Remove override' });
    remove.addEventListener('click', () => {
      const next = { ...overridesEdit.overrides };
      delete next[from];
      storeOverrides(next);
    });
    return el('li', { class: 'row', 'data-override': from }, [
      el('span', { class: 'grow' }, [
        el('span', { class: 'name', text: from }),
        el('span', { class: 'accent small-text block', text: 'Spoofed to: ' + target + (rotated ? ' (rotated)' : '') }),
      ]),
      remove,
    ]);
  }, true);
  $('overrides-clear').hidden = entries.length === 0;
}

async function storeOverrides(next) {
  const stored = await attempt('overrides-error', async () => {
    await api(eventPath(overridesEdit.code) + '/size-overrides', { method: 'PUT', body: { overrides: next } });
    overridesEdit.overrides = next;
  });
  showOverrides();
  return stored;
}

async function openOverrides(event) {
  overridesEdit.code = event.eventcode;
  overridesEdit.overrides = {};
  $('overrides-event').textContent = event.name ? `${event.name} · ${event.eventcode}` : event.eventcode;
  showError('overrides-error', '');
  for (const id of ['from-width', 'from-height', 'to-width', 'to-height']) $(id).value = '';
  $('override-rotate').checked = false;
  showOverrides();
  $('overrides-dialog').showModal();
  await attempt('overrides-error', async () => {
    const { overrides } = await api(eventPath(event.eventcode) + '/size-overrides');
    overridesEdit.overrides = overrides || {};
    showOverrides();
  });
}

function setupOverrides() {
  $('overrides-close').addEventListener('click', () => $('overrides-dialog').close());
  $('overrides-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!$('overrides-form').reportValidity()) return;
    const from = `${$('from-width').value.trim()}x${$('from-height').value.trim()}`;
    const to = `${$('to-width').value.trim()}x${$('to-height').value.trim()}` + ($('override-rotate').checked ? ':r' : '');
    if (await storeOverrides({ ...overridesEdit.overrides, [from]: to })) {
      for (const id of ['from-width', 'from-height', 'to-width', 'to-height']) $(id).value = '';
      $('override-rotate').checked = false;
    }
  });
  $('overrides-clear').addEventListener('click', () => storeOverrides({}));
}

// Every section on its own: one that fails says so and the others still show.
async function loadAll() {
  await loadHealth();
  const results = await Promise.allSettled([loadPrinters(), loadEvents(), loadDevices(), loadSettings(), loadCloud()]);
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
  on('auth_updated', () => loadCloud());
  on('watching_updated', (data) => {
    if (Array.isArray(data.watching)) {
      state.watching = data.watching;
      showWatching();
    }
  });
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
  $('rotate-landscape').addEventListener('change', (event) => setRotation('rotateLandscape', event.target.checked));
  $('rotate-portrait').addEventListener('change', (event) => setRotation('rotatePortrait', event.target.checked));
  $('pin-remove').addEventListener('click', () => guarded(async () => {
    if (!(await confirmAction('Remove the web PIN?', 'Anyone on this network can then change the print station.', 'Remove'))) return;
    await api('/settings/server', { method: 'PUT', body: { pin: null } });
    rememberPin('');
    restartStream();
    toast('Web PIN removed');
    await loadSettings();
  }));
}

function setupDeviceForm() {
  // An error is about the address it was given: editing the address clears it.
  $('device-address').addEventListener('input', () => showError('device-error', ''));
  $('device-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const { host, port } = parseAddress($('device-address').value);
    const body = port === undefined ? { host } : { host, port };
    const added = await attempt('device-error', async () => {
      const data = await api('/devices', { method: 'POST', body });
      toast(`${data.device.name} added`);
    });
    if (added) {
      $('device-address').value = '';
      await guarded(() => loadDevices());
    }
  });
}

function setupCloud() {
  const dialog = $('login-dialog');
  $('cloud-login').addEventListener('click', () => {
    showError('login-error', '');
    $('login-password').value = '';
    dialog.showModal();
    $('login-email').focus();
  });
  $('login-cancel').addEventListener('click', () => dialog.close());
  $('login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    $('login-submit').disabled = true;
    const signedIn = await attempt('login-error', () => api('/auth/login', {
      method: 'POST', body: { email: $('login-email').value.trim(), password: $('login-password').value },
    }));
    $('login-submit').disabled = false;
    if (!signedIn) return;
    $('login-password').value = '';
    dialog.close();
    await guarded(loadCloud);
  });
  $('cloud-logout').addEventListener('click', async () => {
    if (!(await confirmAction('Logout?', 'This will immediately disable all cloud based functionality. You can log back in at any time.', 'Logout'))) return;
    await guarded(async () => {
      await api('/auth/logout', { method: 'POST' });
      await loadCloud();
    });
  });
  $('search-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    $('search-submit').disabled = true;
    await attempt('search-error', async () => {
      const data = await api('/auth/search-events', { method: 'POST', body: { query: $('search-query').value.trim() } });
      if (!data.events.length) showError('search-error', 'No events found.');
      fillList('search-results', null, data.events, (found) => {
        const watch = el('button', { type: 'button', class: 'ghost small', text: 'Watch' });
        watch.addEventListener('click', () => setWatching(found.eventcode, true));
        return el('li', { class: 'row', 'data-cloud-event': found.eventcode }, [
          el('span', { class: 'grow' }, [
            el('span', { class: 'name', text: found.name || found.eventcode }),
            el('span', { class: 'muted small-text block', text: found.eventcode }),
          ]),
          watch,
        ]);
      }, true);
      markSearchResults();
    });
    $('search-submit').disabled = false;
  });
}

// A new port restarts the server there: the page follows it.
function setupPortForm() {
  $('port-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('server-port');
    const text = input.value.trim();
    if (text === input.dataset.stored) return;
    $('port-save').disabled = true;
    let moved = false;
    const saved = await attempt('port-error', async () => {
      try {
        await api('/settings/server', { method: 'PUT', body: { port: text } });
      } catch (error) {
        // The restart may cut this very request before its answer arrives.
        if (error instanceof ApiError) throw error;
        moved = true;
      }
    });
    $('port-save').disabled = false;
    if (!saved) return;
    const port = parseInt(text, 10);
    if (moved || String(port) !== (location.port || (location.protocol === 'https:' ? '443' : '80'))) {
      toast(`The print station now answers on port ${port}. Moving there…`);
      const next = new URL(location.href);
      next.port = String(port);
      next.hash = state.pin ? 'pin=' + state.pin : '';
      setTimeout(() => location.assign(next.href), 1500);
    } else {
      await guarded(loadSettings);
    }
  });
}

async function start() {
  takePinFromAddress();
  setupPinDialog();
  setupControls();
  setupDeviceForm();
  setupCloud();
  setupPortForm();
  setupMargins();
  setupAutoprint();
  setupOverrides();
  try {
    await loadAll();
    $('app').hidden = false;
  } catch (error) {
    setStatus('wait', 'Not reachable, retrying…');
  }
  connectStream();
}

start();
