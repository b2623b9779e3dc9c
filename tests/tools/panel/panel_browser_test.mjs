// zkctl panel --sim in headless Chromium: one browser session that walks the page's main
// paths, and the server's refusals of requests without the token or with a foreign Host.
//
//   node panel_browser_test.mjs ZKCTL CHROMIUM SCREENSHOT.png
import { spawn } from 'node:child_process';
import http from 'node:http';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [zkctl, browserPath, screenshot] = process.argv.slice(2);
if (!zkctl || !browserPath || !screenshot) {
  console.error('usage: node panel_browser_test.mjs ZKCTL CHROMIUM SCREENSHOT.png');
  process.exit(2);
}

let failures = 0;
function check(ok, what, detail) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what + (ok || detail === undefined ? '' : ': ' + detail));
  if (!ok) failures += 1;
}

// A plain request with the headers given, Host included, as no browser would send it.
function request(port, { method = 'GET', target = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port, method, path: target, headers, setHost: false }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    r.on('error', reject);
    if (body !== undefined) r.write(body);
    r.end();
  });
}

// The panel: the first line of its output is the URL. --open finds an xdg-open that
// writes down the URL it was given instead of starting a desktop browser.
const fakes = mkdtempSync(path.join(tmpdir(), 'zk-panel-open-'));
const opened = path.join(fakes, 'opened');
writeFileSync(path.join(fakes, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$1" > "' + opened + '"\n');
chmodSync(path.join(fakes, 'xdg-open'), 0o755);
const panel = spawn(zkctl, ['panel', '--sim', '--sim-fail', '7', '--limits', '10000,-10000,10000,-10000,5000,0', '--open'], {
  stdio: ['ignore', 'pipe', 'inherit'],
  env: { ...process.env, PATH: fakes + path.delimiter + process.env.PATH },
});
const url = await new Promise((resolve, reject) => {
  let out = '';
  const timer = setTimeout(() => reject(new Error('zkctl panel printed no URL within 10 s')), 10000);
  panel.stdout.on('data', (d) => {
    out += d;
    const nl = out.indexOf('\n');
    if (nl >= 0) {
      clearTimeout(timer);
      resolve(out.slice(0, nl));
    }
  });
  panel.on('exit', (code) => reject(new Error('zkctl panel ended early with ' + code)));
});
console.log('panel at ' + url);
const parsed = new URL(url);
const port = Number(parsed.port);
const token = parsed.searchParams.get('token');
const authority = parsed.host;
check(parsed.hostname === '127.0.0.1' && /^[0-9a-f]{32}$/.test(token), 'the URL is on 127.0.0.1 with a 128-bit token', url);
for (let i = 0; i < 50 && !existsSync(opened); i++) await new Promise((r) => setTimeout(r, 100));
const handed = existsSync(opened) ? readFileSync(opened, 'utf8').trim() : '(nothing)';
check(handed === url, '--open hands the URL to the desktop\'s opener', handed);
rmSync(fakes, { recursive: true, force: true });

// ---- Requests the server must refuse ----------------------------------------------------
const withToken = '/?token=' + token;
const refusals = [
  ['the page without the token', { target: '/', headers: { Host: authority } }],
  ['the page with a wrong token', { target: '/?token=' + token.replace(/.$/, (c) => (c === '0' ? '1' : '0')), headers: { Host: authority } }],
  ['the page with a foreign Host', { target: withToken, headers: { Host: 'rebound.example:' + port } }],
  ['the page with Host localhost', { target: withToken, headers: { Host: 'localhost:' + port } }],
  ['the event stream without the token', { target: '/api/events', headers: { Host: authority } }],
  ['an action without the token', {
    method: 'POST', target: '/api/action',
    headers: { Host: authority, 'Content-Type': 'application/json' }, body: '{"action":"sys_info"}',
  }],
  ['an action with a foreign Host', {
    method: 'POST', target: '/api/action',
    headers: { Host: 'rebound.example:' + port, 'Content-Type': 'application/json', 'X-Panel-Token': token },
    body: '{"action":"sys_info"}',
  }],
  ['an action from another origin', {
    method: 'POST', target: '/api/action',
    headers: { Host: authority, Origin: 'http://rebound.example', 'Content-Type': 'application/json', 'X-Panel-Token': token },
    body: '{"action":"sys_info"}',
  }],
];
for (const [what, options] of refusals) {
  const r = await request(port, options);
  check(r.status === 403, what + ' gets 403', r.status + ' ' + r.text.trim());
}
const page0 = await request(port, { target: withToken, headers: { Host: authority } });
check(page0.status === 200 && page0.text.includes(token), 'the page with the token and the right Host loads', page0.status);
const get = await request(port, { target: '/api/action', headers: { Host: authority, 'X-Panel-Token': token } });
check(get.status === 405, 'an action by GET gets 405', get.status);
const cors = await request(port, { target: withToken, headers: { Host: authority } });
check(!/access-control-allow/i.test(JSON.stringify(cors)), 'no CORS headers');

// ---- One browser session -----------------------------------------------------------------
const profile = mkdtempSync(path.join(tmpdir(), 'zk-panel-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: browserPath,
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1280, height: 1000 },
});
const page = context.pages()[0] || (await context.newPage());
const problems = [];
page.on('pageerror', (e) => problems.push('page error: ' + e.message));
// Refused actions show as failed loads in the console; anything else is a fault.
page.on('console', (m) => m.type() === 'error' && !/Failed to load resource: the server responded with a status of 4/.test(m.text()) && problems.push('console: ' + m.text()));

const text = (selector) => page.locator(selector).innerText();
async function until(what, predicate, timeout = 8000) {
  try {
    await page.waitForFunction(predicate, null, { timeout });
    check(true, what);
  } catch {
    check(false, what, 'not within ' + timeout + ' ms; message: ' + (await text('#message')));
  }
}
// The call log's rows that mention `needle`, as text.
const rowsWith = (needle) => page.evaluate((n) => [...document.querySelectorAll('#calls tbody tr')]
  .map((tr) => tr.innerText).filter((t) => t.includes(n)), needle);

try {
  await page.goto(url);
  await until('the page loads with the token and follows the events',
    () => document.querySelector('#link').textContent === 'live');
  check((await text('#devices')).includes('simulated'), 'the page shows the simulated devices');
  await until('the position arrives from the upload frames',
    () => document.querySelector('#plot').dataset.last === '0,0,0');

  // Disarmed: the server refuses what moves or emits, and sends nothing.
  check(!(await page.locator('#armed').isChecked()), 'the controls start disarmed');
  // What the host sent that moves or emits, as the simulators decoded it.
  const sentLines = async () => (await text('#frames')).split('\n')
    .filter((l) => /host>dev +(laser|lift|move|single-focus|ext-trigger)/.test(l));
  await page.click('#laser-on');
  await until('laser on while disarmed is refused', () => /not armed/.test(document.querySelector('#message').textContent));
  await page.click('button[data-jog="x"][data-sign="1"]');
  await until('a jog while disarmed is refused', () => /jog moves or emits: the controls are not armed/.test(document.querySelector('#message').textContent));
  const sneaked = await page.evaluate(async (t) => {
    const r = await fetch('/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Panel-Token': t }, body: '{"action":"move_axis","axis":"z","position":10}' });
    return r.status + ' ' + (await r.json()).error;
  }, token);
  check(/^409 .*not armed/.test(sneaked), 'a move sent past the page while disarmed is refused by the server', sneaked);
  check((await rowsWith('focus_laser_on')).length === 0 && (await rowsWith('axis_')).length === 0, 'no call was made while disarmed');
  check((await sentLines()).length === 0, 'no frame went out while disarmed', (await sentLines()).join(' | '));

  // Bad input: a clear reason, nothing sent.
  await page.fill('#jog-step', 'ten');
  await page.click('button[data-jog="y"][data-sign="1"]');
  await until('a step that is not a number is refused with the reason',
    () => /step must be a number/.test(document.querySelector('#message').textContent));
  await page.fill('#jog-step', '100');
  const odd = await page.evaluate(async (t) => {
    const post = (body) => fetch('/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Panel-Token': t }, body })
      .then(async (r) => r.status + ' ' + (await r.json()).error);
    return [await post('{"action":"self_destruct"}'), await post('{"action":"laser_on","power":300}'), await post('not json')];
  }, token);
  check(/^400 unknown action/.test(odd[0]), 'an unknown action is refused', odd[0]);
  check(/^400 power 300 is out of range/.test(odd[1]), 'a power out of range is refused', odd[1]);
  check(/^400 .*not valid JSON/.test(odd[2]), 'a body that is not JSON is refused', odd[2]);

  // Armed.
  await page.click('#armed');
  await until('the switch arms the controls', () => !document.body.classList.contains('disarmed'));

  await page.click('#laser-on');
  await until('laser on shows "acknowledged"', () => [...document.querySelectorAll('#calls tbody tr')]
    .some((tr) => tr.innerText.includes('focus_laser_on(50)') && tr.innerText.includes('acknowledged')));
  check((await text('#laser-state')) === 'on, power 50', 'the laser state shows on, power 50', await text('#laser-state'));

  const before = await page.locator('#plot').getAttribute('data-last');
  await page.fill('input[name="x.position"]', '1000');
  await page.fill('input[name="y.position"]', '-2000');
  await page.fill('input[name="z.position"]', '1500');
  await page.click('#move-xyz');
  await until('the plotted position changes after an armed move',
    () => document.querySelector('#plot').dataset.last === '1000,-2000,1500');
  check(before !== '1000,-2000,1500' && (await text('#pos-y')) === '-2000', 'the numbers show the new position');

  await page.click('button[data-jog="x"][data-sign="1"]');
  await until('a jog moves X from where it is by the step', () => document.querySelector('#plot').dataset.last === '1100,-2000,1500');

  const sentBefore = (await sentLines()).length;
  await page.fill('input[name="z.position"]', '6000');
  await page.click('#move-xyz');
  await until('a move beyond a limit shows the refusal', () => [...document.querySelectorAll('#calls tbody tr')]
    .some((tr) => tr.innerText.includes('axis_xyz_abs_move(1000, -2000, 6000)')));
  const refusal = (await rowsWith('6000'))[0] || '';
  check(refusal.includes('KELMIR_ERR_FAILED') && refusal.includes('Z轴超出限位') && refusal.includes('Z axis beyond its limit'),
    'the refusal shows its result name, text and gloss', refusal);
  check((await sentLines()).length === sentBefore, 'the refused move sent no frame');

  await page.click('#single-focus');
  await until('a failed single focus shows the device code', () => document.querySelector('#focus-code').textContent === '7');
  const focusRow = (await rowsWith('focus_single_focus_timeout(3000)'))[0] || '';
  check(focusRow.includes('单次对焦失败，设备错误码:7') && focusRow.includes('device error code 7'), 'with its text and gloss', focusRow);

  await page.click('button[data-send="sys_info"]');
  await until('the system information fields are shown', () => document.querySelectorAll('#sys-info tr').length === 11);
  check(/laser-on .*payload 01 32/.test(await text('#frames')), 'the frames on the wire are shown decoded');

  await page.locator('#message').scrollIntoViewIfNeeded();
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log('screenshot: ' + screenshot);

  await page.click('#armed');
  await until('the switch disarms again', () => document.body.classList.contains('disarmed'));
  await page.click('#laser-off');
  await until('laser off while disarmed is refused', () => /laser_off moves or emits/.test(document.querySelector('#message').textContent));
  check(problems.length === 0, 'no script errors in the page', problems.join('; '));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

// Ctrl-C ends the panel cleanly.
const exited = new Promise((resolve) => panel.on('exit', (code, signal) => resolve(signal || code)));
panel.kill('SIGINT');
const status = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running after 10 s'), 10000))]);
check(status === 0, 'Ctrl-C ends the panel with status 0', status);
if (status !== 0) panel.kill('SIGKILL');

console.log(failures === 0 ? 'panel browser test passed' : failures + ' check(s) failed');
process.exit(failures === 0 ? 0 : 1);
