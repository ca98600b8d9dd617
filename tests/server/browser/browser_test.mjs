// Drives the print station's browser interface in headless Chromium, as a person on the
// event's network would: the page loads, a printer is chosen, changes made on the desktop and
// through the API show up live, the server restarts, and a PIN is asked for.
//
// Run by web_browser_test, which owns the station. Lines "@@ <command> <args>" on stdout ask
// the station to act or check something; it answers "ok" or "fail <reason>" on stdin.
//
// Environment: HALVEX_URL (the station's address), CHROMIUM (the browser binary),
// SCREENSHOT_DIR (where the pictures go).

import { chromium } from 'playwright-core';
import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const base = process.env.HALVEX_URL;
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

  if (problems.length) throw new Error('page errors: ' + problems.join('; '));
  await locked.close();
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
