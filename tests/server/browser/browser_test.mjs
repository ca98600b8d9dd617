// Drives the print station's browser interface in headless Chromium, as a person on the
// event's network would: the page loads, a printer is chosen, changes made on the desktop and
// through the API show up live, the server restarts; on a phone every control of the page is
// used (devices, margins, an event's settings, the cloud account, the port); a PIN is asked
// for and a lock-out counts down.
//
// Run by web_browser_test, which owns the station. Lines "@@ <command> <args>" on stdout ask
// the station to act or check something; it answers "ok" or "fail <reason>" on stdin.
//
// Environment: HALVEX_URL (the station's address), CHROMIUM (the browser binary),
// SCREENSHOT_DIR (where the pictures go).

import { chromium } from 'playwright-core';
import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

let base = process.env.HALVEX_URL;
const shots = process.env.SCREENSHOT_DIR;
const lines = createInterface({ input: process.stdin });
const answers = [];
const waiting = [];
lines.on('line', (line) => {
  if (waiting.length) waiting.shift()(line);
  else answers.push(line);
});

function station(...words) {
  console.log('@@ ' + words.join(' '));
  return new Promise((resolve, reject) => {
    const take = (line) => (line === 'ok' ? resolve() : reject(new Error(`station: ${words.join(' ')}: ${line}`)));
    if (answers.length) take(answers.shift());
    else waiting.push(take);
  });
}

function step(text) {
  console.log('-- ' + text);
}

async function expectWithin(ms, what, check) {
  const started = Date.now();
  for (;;) {
    if (await check()) return Date.now() - started;
    if (Date.now() - started > ms) throw new Error(`not within ${ms} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const printerRadio = (page, name) => page.locator(`li[data-printer="${name}"] input[type="radio"]`);

// A port nothing listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function expectText(page, selector, text, ms = 5000) {
  await expectWithin(ms, `${selector} reads "${text}"`, async () =>
    ((await page.textContent(selector)) || '').trim() === text);
}

async function waitLive(page) {
  await page.waitForSelector('#app:not([hidden])');
  await expectWithin(10000, 'the live stream connects', async () =>
    (await page.textContent('#status-text')) === 'Connected · live');
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
let failed = false;
const pages = [];
try {
  mkdirSync(shots, { recursive: true });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  pages.push(page);
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') console.log('console: ' + message.text()); });

  step('the page loads with the printers, the selection and its sizes');
  await page.goto(base + '/');
  await waitLive(page);
  await page.waitForSelector('li[data-printer="halvex_photo"]');
  if (await page.locator('#printers li').count() !== 2) throw new Error('two printers expected');
  if (!(await printerRadio(page, 'halvex_photo').isChecked())) throw new Error('halvex_photo should be selected');
  await page.waitForSelector('#sizes li[data-size="w288h432"]');
  const healthy = await page.textContent('#status-text');
  if (!healthy.includes('Connected')) throw new Error('status line: ' + healthy);

  step('choosing a printer reaches the database');
  await printerRadio(page, 'halvex_hires').check();
  await station('check-selected', 'halvex_hires');
  await expectWithin(5000, 'the hires sizes', async () =>
    (await page.locator('#sizes li').count()) === 2 && (await page.textContent('#sizes-printer')) === 'halvex_hires');

  step('a printer chosen on the desktop shows within a second');
  await station('desktop-select', 'halvex_photo');
  const took = await expectWithin(1000, 'the desktop selection', () => printerRadio(page, 'halvex_photo').isChecked());
  console.log(`   shown after ${took} ms`);

  step('a change made through the API shows live');
  const response = await fetch(base + '/api/settings/autoprint', {
    method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ enabled: false }),
  });
  if (response.status !== 200) throw new Error('PUT autoprint answered ' + response.status);
  await expectWithin(1000, 'the auto-print switch turns off', async () => !(await page.isChecked('#autoprint')));

  step('the switch on the page changes the station');
  await page.click('#autoprint');
  await station('check-autoprint', 'true');

  step('a new event with its photo count appears');
  await station('add-event', 'gala24', '7');
  await expectWithin(2000, 'the event', async () =>
    (await page.locator('#events li[data-event="gala24"] [data-photos="7"]').count()) === 1);

  step('a device appears live, and its switch changes the station');
  await station('add-device', '10.0.0.9');
  await page.waitForSelector('li[data-device="manual-10.0.0.9-6000"]');
  const deviceSwitch = page.locator('li[data-device="manual-10.0.0.9-6000"] input.switch');
  if (!(await deviceSwitch.isChecked())) throw new Error('the device should start enabled');
  await deviceSwitch.click();
  await station('check-device-enabled', 'manual-10.0.0.9-6000', 'false');
  await expectWithin(2000, 'the switch stays off', async () => !(await deviceSwitch.isChecked()));

  await page.screenshot({ path: join(shots, 'web-laptop.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: join(shots, 'web-phone.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });

  step('the page reconnects after the server restarts');
  await station('restart');
  await waitLive(page);
  await station('desktop-select', 'halvex_hires');
  await expectWithin(2000, 'the selection after the restart', () => printerRadio(page, 'halvex_hires').isChecked());

  const phoneContext = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const mobile = await phoneContext.newPage();
  pages.push(mobile);
  mobile.on('pageerror', (error) => problems.push(error.message));
  await mobile.goto(base + '/');
  await waitLive(mobile);
  await mobile.waitForSelector('li[data-printer="halvex_hires"]');

  step('phone: with no PIN set, the page says who can change the station, beside the way to set one');
  await mobile.waitForSelector('#pin-open:not([hidden])');
  if (!(await mobile.textContent('#pin-open')).includes('anyone on this network can change this print station'))
    throw new Error('the open station is not named');
  const pinRow = await mobile.evaluate(() =>
    document.getElementById('pin-open').closest('li') === document.getElementById('pin-change').closest('li'));
  if (!pinRow) throw new Error('the warning is not beside "Set"');

  step('phone: with two printers and none selected, the printers card says network jobs wait for one');
  if (await mobile.isVisible('#printers-none-selected')) throw new Error('a printer is selected: no warning');
  await station('desktop-select-none');
  await mobile.waitForSelector('#printers-none-selected:not([hidden])');
  await expectText(mobile, '#printers-none-selected',
                   "No printer is selected: print jobs from the network can't print until you choose one here.");
  if (await mobile.isVisible('#rotation')) throw new Error('no printer: no rotation switches');
  await mobile.screenshot({ path: join(shots, 'web-phone-no-printer.png'), fullPage: true });
  await printerRadio(mobile, 'halvex_photo').check();
  await station('check-selected', 'halvex_photo');
  await mobile.waitForSelector('#printers-none-selected', { state: 'hidden' });

  step('phone: a size\'s normal and strip modes switch on and off');
  const stripSwitch = mobile.locator('li[data-size="w288h432"] input[data-mode="strip"]');
  const normalSwitch = mobile.locator('li[data-size="w288h432"] input[data-mode="normal"]');
  await stripSwitch.waitFor();
  if (!(await stripSwitch.isChecked()) || !(await normalSwitch.isChecked())) throw new Error('4x6 starts with both modes on');
  await stripSwitch.tap();
  await station('check-record', 'printer-disabled-sizes', 'halvex_photo', '["w288h432/strip"]');
  await expectWithin(5000, 'the strip switch shows off', async () => !(await stripSwitch.isChecked()));
  await normalSwitch.tap();
  await station('check-record', 'printer-disabled-sizes', 'halvex_photo', '["w288h432/strip","w288h432/normal"]');
  await expectWithin(5000, 'the size shows as off', async () =>
    (await mobile.locator('li[data-size="w288h432"].disabled').count()) === 1
    && !(await mobile.isVisible('li[data-size="w288h432"] button')));
  await mobile.screenshot({ path: join(shots, 'web-phone-sizes.png'), fullPage: true });
  await stripSwitch.tap();
  await station('check-record', 'printer-disabled-sizes', 'halvex_photo', '["w288h432/normal"]');
  await expectWithin(5000, 'the strip switch shows on', () => stripSwitch.isChecked());
  await normalSwitch.tap();
  await station('check-record', 'printer-disabled-sizes', 'halvex_photo', '[]');
  await expectWithin(5000, 'the normal switch shows on', () => normalSwitch.isChecked());

  step('phone: the two rotation switches');
  await mobile.tap('#rotate-landscape');
  await station('check-record', 'printer-rotate-landscape', 'halvex_photo', 'true');
  await mobile.tap('#rotate-portrait');
  await station('check-record', 'printer-rotate-portrait', 'halvex_photo', 'true');
  await mobile.tap('#rotate-landscape');
  await station('check-record', 'printer-rotate-landscape', 'halvex_photo', 'false');
  await mobile.reload();
  await waitLive(mobile);
  await expectWithin(5000, 'the stored rotation shows after a reload', async () =>
    (await mobile.isChecked('#rotate-portrait')) && !(await mobile.isChecked('#rotate-landscape')));
  await mobile.tap('#rotate-portrait');
  await station('check-record', 'printer-rotate-portrait', 'halvex_photo', 'false');
  await station('desktop-select', 'halvex_hires');
  await expectWithin(2000, 'hires selected again', () => printerRadio(mobile, 'halvex_hires').isChecked());

  step('phone: a printer list that did not change is not rebuilt');
  await mobile.evaluate(() => {
    window.printerRebuilds = 0;
    new MutationObserver(() => { window.printerRebuilds += 1; })
      .observe(document.getElementById('printers'), { childList: true });
  });
  const listed = mobile.waitForResponse((r) => r.url().endsWith('/api/printers'));
  await station('refresh-printers');
  await listed;
  await station('desktop-select', 'halvex_photo');
  await expectWithin(2000, 'the new selection', () => printerRadio(mobile, 'halvex_photo').isChecked());
  const rebuilds = await mobile.evaluate(() => window.printerRebuilds);
  if (rebuilds !== 1) throw new Error(`the printer list was rebuilt ${rebuilds} times for one change`);

  step('phone: "Searching for devices…" goes away when the search ends');
  await mobile.evaluate(() => {
    window.searchShown = false;
    const note = document.getElementById('devices-discovering');
    new MutationObserver(() => { if (!note.hidden) window.searchShown = true; })
      .observe(note, { attributes: true, attributeFilter: ['hidden'] });
  });
  await mobile.tap('#devices-discover');
  await mobile.waitForSelector('#devices-discovering', { state: 'hidden', timeout: 20000 });
  await expectWithin(20000, 'Search usable again', async () => !(await mobile.isDisabled('#devices-discover')));
  console.log('   the search was ' + ((await mobile.evaluate(() => window.searchShown)) ? 'seen running' : 'over before the page asked'));

  step('phone: a device added by hand, its error texts, and its removal');
  await mobile.fill('#device-address', '10.0.0.300');
  await mobile.tap('#device-add');
  await expectText(mobile, '#device-error', 'Invalid IP address: octets must be 0-255');
  await mobile.fill('#device-address', 'camera.local');
  await mobile.tap('#device-add');
  await expectText(mobile, '#device-error', 'Invalid IP address format');
  await mobile.fill('#device-address', '10.0.0.7:7000');
  if (await mobile.isVisible('#device-error')) throw new Error('an edited address keeps the old error');
  await mobile.tap('#device-add');
  await station('check-device', 'manual-10.0.0.7-7000', 'present');
  await mobile.waitForSelector('li[data-device="manual-10.0.0.7-7000"]');
  if (await mobile.isVisible('#device-error')) throw new Error('the error text should be gone');
  await mobile.tap('li[data-device="manual-10.0.0.7-7000"] button[data-action="remove"]');
  await mobile.waitForSelector('#confirm-dialog[open]');
  await mobile.tap('#confirm-ok');
  await station('check-device', 'manual-10.0.0.7-7000', 'absent');
  await mobile.waitForSelector('li[data-device="manual-10.0.0.7-7000"]', { state: 'detached' });

  step('phone: the default margins');
  await mobile.tap('#margins-default');
  await mobile.waitForSelector('#margins-dialog[open]');
  await expectText(mobile, '#margins-title', 'Adjust Print Area');
  await expectWithin(5000, 'the stored margins fill the form', async () =>
    (await mobile.inputValue('[data-field="topMm"]')) === '0');
  await mobile.fill('[data-field="topMm"]', '2.5');
  await mobile.fill('[data-field="bottomMm"]', '2.5');
  await mobile.screenshot({ path: join(shots, 'web-phone-margins.png') });
  await mobile.tap('#margins-apply');
  await mobile.waitForSelector('#margins-dialog', { state: 'hidden' });
  await station('check-default-margins', '{"topMm":2.5,"bottomMm":2.5,"leftMm":0,"rightMm":0}');
  await expectWithin(2000, 'the new margins shown', async () => (await mobile.textContent('#margins')).includes('top 2.5 mm'));

  step('phone: the margins of one size and mode');
  const sizeMargins = 'li[data-size="w288h432"] button';
  await mobile.tap(sizeMargins);
  await mobile.waitForSelector('#margins-dialog[open]');
  if (!(await mobile.textContent('#margins-title')).startsWith('Adjust Print Area - ')) throw new Error('the size is not named');
  if (await mobile.isVisible('#margins-modes')) await mobile.tap('#margins-modes input[value="normal"]');
  await mobile.fill('[data-field="topMm"]', '3');
  await mobile.tap('#bleed-dnp');
  await mobile.screenshot({ path: join(shots, 'web-phone-size-margins.png') });
  await mobile.tap('#margins-apply');
  await mobile.waitForSelector('#margins-dialog', { state: 'hidden' });
  await station('check-record', 'printer-options', 'halvex_photo/w288h432/normal',
                '{"page-top":"3.00","bleed-horizontal":"2.00","bleed-vertical":"1.70"}');
  // Opened again, the form shows what is stored; clearing a field removes that entry only.
  await mobile.tap(sizeMargins);
  await expectWithin(5000, 'the stored size margins', async () =>
    (await mobile.inputValue('[data-field="topMm"]')) === '3');
  await mobile.fill('[data-field="bleedVerticalMm"]', '');
  await mobile.tap('#margins-apply');
  await mobile.waitForSelector('#margins-dialog', { state: 'hidden' });
  await station('check-record', 'printer-options', 'halvex_photo/w288h432/normal',
                '{"page-top":"3.00","bleed-horizontal":"2.00"}');

  step('phone: an event\'s cloud auto-print rule');
  await mobile.tap('li[data-event="gala24"] button[data-action="autoprint"]');
  await mobile.waitForSelector('#autoprint-dialog[open]');
  await expectWithin(5000, 'the rule is loaded', async () => !(await mobile.isDisabled('#autoprint-save')));
  await expectText(mobile, '#copies-hint', 'Only print photos with copy metadata');
  if (!(await mobile.isDisabled('#copies-down'))) throw new Error('copies cannot go below 0');
  await mobile.tap('#autoprint-form input[value="layout"]');
  await mobile.tap('#copies-up');
  await mobile.tap('#copies-up');
  await expectText(mobile, '#copies-hint', 'Print every photo (+2 to metadata copies)');
  await mobile.screenshot({ path: join(shots, 'web-phone-autoprint.png') });
  await mobile.tap('#autoprint-save');
  await mobile.waitForSelector('#autoprint-dialog', { state: 'hidden' });
  await station('check-record', 'cloud-autoprint-config', 'gala24', '{"enabledTypes":["photo","ai-photo"],"additionalCopies":2}');

  step('phone: an event\'s size overrides');
  await mobile.tap('li[data-event="gala24"] button[data-action="overrides"]');
  await mobile.waitForSelector('#overrides-dialog[open]');
  await mobile.waitForSelector('#overrides-empty:not([hidden])');
  await mobile.fill('#from-width', '1800');
  await mobile.fill('#from-height', '1200');
  await mobile.fill('#to-width', '1200');
  await mobile.fill('#to-height', '1800');
  await mobile.tap('#override-rotate');
  await mobile.tap('#override-add');
  await station('check-record', 'size-overrides', 'gala24', '{"1800x1200":"1200x1800:r"}');
  await expectWithin(2000, 'the override is listed', async () =>
    (await mobile.textContent('li[data-override="1800x1200"]')).includes('Spoofed to: 1200x1800 (rotated)'));
  await mobile.fill('#from-width', '2400');
  await mobile.fill('#from-height', '1600');
  await mobile.fill('#to-width', '1800');
  await mobile.fill('#to-height', '1200');
  await mobile.tap('#override-add');
  await station('check-record', 'size-overrides', 'gala24', '{"1800x1200":"1200x1800:r","2400x1600":"1800x1200"}');
  await mobile.screenshot({ path: join(shots, 'web-phone-overrides.png') });
  await mobile.tap('li[data-override="1800x1200"] button');
  await station('check-record', 'size-overrides', 'gala24', '{"2400x1600":"1800x1200"}');
  await mobile.tap('#overrides-clear');
  await station('check-record', 'size-overrides', 'gala24', '{}');
  await mobile.waitForSelector('#overrides-empty:not([hidden])');
  await mobile.tap('#overrides-close');

  step('phone: sign in to the cloud account (a wrong password shows the cloud\'s text)');
  await mobile.tap('#cloud-login');
  await mobile.waitForSelector('#login-dialog[open]');
  await mobile.tap('#login-submit');
  await expectText(mobile, '#login-error', 'email is required');
  await mobile.fill('#login-email', 'operator@example.com');
  await mobile.fill('#login-password', 'wrong');
  await mobile.tap('#login-submit');
  await expectText(mobile, '#login-error', 'These credentials do not match our records.');
  await mobile.screenshot({ path: join(shots, 'web-phone-login.png') });
  await mobile.fill('#login-password', 's3cret pass');
  await mobile.tap('#login-submit');
  await mobile.waitForSelector('#login-dialog', { state: 'hidden' });
  await station('check-signed-in', 'true');
  await expectText(mobile, '#cloud', 'Signed in as Ann Operator');

  step('phone: watch a cloud event found by a search, then stop watching it');
  await mobile.tap('#search-submit');
  await expectText(mobile, '#search-error', 'query is required');
  await mobile.fill('#search-query', 'Summer');
  await mobile.tap('#search-submit');
  await mobile.tap('li[data-cloud-event="summer25"] button');
  await station('check-watching', 'summer25');
  await mobile.waitForSelector('li[data-watching="summer25"]');
  await expectText(mobile, 'li[data-cloud-event="summer25"] button', 'Watching');
  await mobile.screenshot({ path: join(shots, 'web-phone-cloud.png'), fullPage: true });
  // The laptop as it looks now, every section filled (margins change sends no live event).
  await page.reload();
  await waitLive(page);
  await page.waitForSelector('li[data-watching="summer25"]');
  await page.screenshot({ path: join(shots, 'web-laptop-controls.png'), fullPage: true });
  await mobile.tap('li[data-watching="summer25"] button');
  await station('check-watching', '-');
  await mobile.waitForSelector('#watching-empty:not([hidden])');

  step('phone: sign out');
  await mobile.tap('#cloud-logout');
  await mobile.waitForSelector('#confirm-dialog[open]');
  await expectText(mobile, '#confirm-title', 'Logout?');
  await mobile.tap('#confirm-ok');
  await station('check-signed-in', 'false');
  await expectText(mobile, '#cloud', 'Not signed in');

  await mobile.screenshot({ path: join(shots, 'web-phone-controls.png'), fullPage: true });

  step('phone: the server port (a wrong or taken one is refused, a new one moves the page there)');
  await mobile.fill('#server-port', '70000');
  await mobile.tap('#port-save');
  await expectText(mobile, '#port-error', 'Invalid port number');
  // A port another program holds: the page says why and stays where it is.
  const other = createServer();
  await new Promise((resolve, reject) => { other.on('error', reject); other.listen(0, '127.0.0.1', resolve); });
  const held = other.address().port;
  const before = mobile.url();
  try {
    await mobile.fill('#server-port', String(held));
    await mobile.tap('#port-save');
    await expectText(mobile, '#port-error', `Port ${held} unavailable (already in use)`);
  } finally {
    await new Promise((resolve) => other.close(resolve));
  }
  await new Promise((resolve) => setTimeout(resolve, 2000));
  if (mobile.url() !== before) throw new Error('the page followed a port the station could not have');
  const port = await freePort();
  await mobile.fill('#server-port', String(port));
  await mobile.tap('#port-save');
  await station('check-port', String(port));
  await mobile.waitForURL((url) => url.port === String(port), { timeout: 15000 });
  await waitLive(mobile);
  if ((await mobile.inputValue('#server-port')) !== String(port)) throw new Error('the new port is not shown');
  base = new URL(mobile.url()).origin;
  pages.splice(pages.indexOf(mobile), 1);
  await phoneContext.close();

  step('a PIN is asked for; a wrong one is refused, the right one unlocks');
  // The laptop leaves first: its own requests without the PIN would count against this
  // computer's address too.
  pages.splice(pages.indexOf(page), 1);
  await context.close();
  await station('set-pin', '4321');
  const locked = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const phone = await locked.newPage();
  pages.push(phone);
  phone.on('pageerror', (error) => problems.push(error.message));
  await phone.goto(base + '/');
  await phone.waitForSelector('#pin-dialog[open]');
  await phone.fill('#pin-input', '1111');
  await phone.click('#pin-submit');
  await expectWithin(3000, 'the wrong PIN is refused', async () =>
    (await phone.textContent('#pin-error')).includes('Wrong PIN'));
  if (!(await phone.isVisible('#pin-dialog'))) throw new Error('the dialog should stay open');
  await phone.screenshot({ path: join(shots, 'web-phone-pin.png') });
  await phone.fill('#pin-input', '4321');
  await phone.click('#pin-submit');
  await phone.waitForSelector('#pin-dialog', { state: 'hidden' });
  await waitLive(phone);
  await phone.waitForSelector('li[data-printer="halvex_hires"]');
  // The stream works with the PIN too.
  await station('desktop-select', 'halvex_photo');
  await expectWithin(1000, 'the selection with a PIN', () => printerRadio(phone, 'halvex_photo').isChecked());
  // The PIN is kept for the session: a reload does not ask again.
  await phone.reload();
  await waitLive(phone);
  if (await phone.isVisible('#pin-dialog')) throw new Error('the PIN should be kept for the session');
  if (await phone.isVisible('#pin-open')) throw new Error('a PIN is set: no open-station warning');

  step('a port change carries the PIN over to the new address');
  const pinPort = await freePort();
  await phone.fill('#server-port', String(pinPort));
  await phone.click('#port-save');
  await station('check-port', String(pinPort));
  await phone.waitForURL((url) => url.port === String(pinPort), { timeout: 15000 });
  await waitLive(phone);
  if (await phone.isVisible('#pin-dialog')) throw new Error('the PIN was asked for again after the port change');
  if (new URL(phone.url()).hash !== '') throw new Error('the PIN stays in the address: ' + phone.url());
  base = new URL(phone.url()).origin;

  await locked.close();

  step('wrong PINs: each answered "Wrong PIN" until the station locks, then the lock and its count-down');
  const outside = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const stranger = await outside.newPage();
  pages.push(stranger);
  stranger.on('pageerror', (error) => problems.push(error.message));
  await stranger.goto(base + '/');
  await stranger.waitForSelector('#pin-dialog[open]');
  const lockedOut = async () => /^Locked after too many wrong PINs\. Try again in \d+\ss\.$/.test(await stranger.textContent('#pin-error'));
  let tries = 0;
  for (; tries < 3; ++tries) {
    await stranger.fill('#pin-input', '1111');
    await stranger.click('#pin-submit');
    await expectWithin(10000, 'an answer to the PIN', async () => !(await stranger.isHidden('#pin-error')));
    const stationLocked = await station('check-locked').then(() => true, () => false);
    const text = await stranger.textContent('#pin-error');
    if (stationLocked) {
      await expectWithin(5000, 'the lock-out message once the station locked', lockedOut);
      break;
    }
    if (text !== 'Wrong PIN. Try again.') throw new Error(`try ${tries + 1}: "${text}" while not locked`);
  }
  if (tries === 3) throw new Error('three wrong PINs did not lock');
  console.log(`   locked at wrong PIN ${tries + 1}`);
  const secondsLeft = async () => Number((await stranger.textContent('#pin-error')).match(/in (\d+)\ss/)[1]);
  const first = await secondsLeft();
  if (!(await stranger.isDisabled('#pin-submit'))) throw new Error('Unlock should wait for the lock-out');
  await expectWithin(5000, 'the count-down', async () => (await secondsLeft()) < first);
  await stranger.screenshot({ path: join(shots, 'web-phone-lockout.png') });
  pages.splice(pages.indexOf(stranger), 1);
  await outside.close();

  if (problems.length) throw new Error('page errors: ' + problems.join('; '));
  console.log('-- all steps passed');
} catch (error) {
  failed = true;
  console.log('FAILED: ' + (error && error.stack ? error.stack : error));
  // What the pages showed when it went wrong.
  for (const [i, p] of pages.entries()) {
    await p.screenshot({ path: join(shots, `web-failure-${i}.png`), fullPage: true }).catch(() => {});
  }
} finally {
  await browser.close();
  lines.close();
}
process.exit(failed ? 1 : 0);
