// zkctl panel --sim in headless Chromium: one browser session that walks the page's main
// paths (the operator's view at 1366×768 and 360×640, a frozen and a hidden tab, a stalled
// stream, seven tabs at the end), and the server's refusals of requests without the token
// or with a foreign Host.
//
//   node panel_browser_test.mjs ZKCTL CHROMIUM SCREENSHOT.png
//
// The screenshots go into SCREENSHOT's folder: SCREENSHOT itself (the whole page after the
// main paths) and panel-1366x768.png, panel-360x640.png (the first screen at each size,
// the laser on).
import { spawn } from 'node:child_process';
import http from 'node:http';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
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
  return ok;
}
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls `predicate` (true, or what to report) until it holds or the time is up.
async function eventually(what, predicate, timeout = 10000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await predicate();
    if (last === true) return check(true, what);
    await wait(100);
  }
  return check(false, what, JSON.stringify(last));
}

// A plain request with the headers given, Host included, as no browser would send it.
function request(port, { method = 'GET', target = '/', headers = {}, body } = {}) {
  if (body !== undefined) headers = { 'Content-Length': Buffer.byteLength(body), ...headers };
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
// writes down what it was given, the launch file's modes and its content, instead of
// starting a desktop browser.
const fakes = mkdtempSync(path.join(tmpdir(), 'zk-panel-open-'));
const opened = path.join(fakes, 'opened');
writeFileSync(path.join(fakes, 'xdg-open'),
  '#!/bin/sh\n{ printf "%s\\n" "$1"; stat -c %a "$(dirname "$1")" "$1"; cat "$1"; } > "' + opened + '.new"\n' +
  'mv "' + opened + '.new" "' + opened + '"\n');
chmodSync(path.join(fakes, 'xdg-open'), 0o755);
// A runtime folder of the test's own, with what a panel killed earlier left in it: its
// launch folder, named by a process that is gone (a number beyond any pid).
const runtime = mkdtempSync(path.join(tmpdir(), 'zk-panel-runtime-'));
chmodSync(runtime, 0o700);
const stale = path.join(runtime, 'zkctl-panel-999999999-abcdef');
mkdirSync(stale, { mode: 0o700 });
writeFileSync(path.join(stale, 'panel.html'), 'left by a panel that was killed');
const kept = path.join(runtime, 'zkctl-panel-' + process.pid + '-abcdef');
mkdirSync(kept, { mode: 0o700 });
// Single focus takes a second here, so that calls can queue behind one.
const panel = spawn(zkctl, ['panel', '--sim', '--sim-fail', '7', '--sim-focus-time', '1000',
  '--limits', '10000,-10000,10000,-10000,5000,0', '--open'], {
  stdio: ['ignore', 'pipe', 'pipe'],
  env: { ...process.env, PATH: fakes + path.delimiter + process.env.PATH, XDG_RUNTIME_DIR: runtime },
});
let panelErr = '';
panel.stderr.on('data', (d) => {
  panelErr += d;
  process.stderr.write(d);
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
const handed = existsSync(opened) ? readFileSync(opened, 'utf8').split('\n') : ['(nothing)'];
check(!handed[0].includes(token) && handed[0].endsWith('.html'), '--open hands the desktop\'s opener a file, not the token', handed[0]);
check(handed[1] === '700' && handed[2] === '600', 'the launch file and its folder are for this user alone', handed.slice(1, 3).join(' '));
check(handed.slice(3).join('\n').includes('url=' + url + '"'), 'the launch file goes on to the panel\'s URL');
check(!existsSync(stale) && existsSync(kept), 'the start removed the launch folder of a panel that is gone, and only that');
// A copy of it, opened as a file by the last of the seven tabs below.
const launchCopy = path.join(mkdtempSync(path.join(tmpdir(), 'zk-panel-launch-')), 'panel.html');
writeFileSync(launchCopy, handed.slice(3).join('\n'));
rmSync(fakes, { recursive: true, force: true });

// ---- Requests the server must refuse ----------------------------------------------------
const withToken = '/?token=' + token;
const wrongToken = token.replace(/.$/, (c) => (c === '0' ? '1' : '0'));
const refusals = [
  ['the state without the token', { target: '/api/state', headers: { Host: authority } }],
  ['the state with a wrong token', { target: '/api/state', headers: { Host: authority, 'X-Panel-Token': wrongToken } }],
  ['the page with a foreign Host', { target: withToken, headers: { Host: 'rebound.example:' + port } }],
  ['the page with Host localhost', { target: withToken, headers: { Host: 'localhost:' + port } }],
  ['a lease renewal without the token', {
    method: 'POST', target: '/api/lease',
    headers: { Host: authority, 'Content-Type': 'application/json' }, body: '{"page":"a-page-of-the-test","visible":true}',
  }],
  ['the event stream without the token', { target: '/api/events', headers: { Host: authority } }],
  ['the event stream with a wrong token', { target: '/api/events?token=' + wrongToken, headers: { Host: authority } }],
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
const page0 = await request(port, { target: '/', headers: { Host: authority } });
check(page0.status === 200 && !page0.text.includes(token), 'the page loads with the right Host and holds no token', page0.status);
const typed = [
  [null, 415],
  ['application/json; charset=utf-8', 200],
  ['Application/JSON', 200],
  ['application/jsonp', 415],
  ['text/plain', 415],
];
for (const [type, status] of typed) {
  const headers = { Host: authority, 'X-Panel-Token': token };
  if (type !== null) headers['Content-Type'] = type;
  const r = await request(port, { method: 'POST', target: '/api/action', headers, body: '{"action":"time_get"}' });
  check(r.status === status, 'an action sent as ' + (type || 'no type') + ' gets ' + status, r.status + ' ' + r.text.trim());
}
const get = await request(port, { target: '/api/action', headers: { Host: authority, 'X-Panel-Token': token } });
check(get.status === 405, 'an action by GET gets 405', get.status);
const cors = await request(port, { target: withToken, headers: { Host: authority } });
check(!/access-control-allow/i.test(JSON.stringify(cors)), 'no CORS headers');
// Whether this panel holds leases for its pages: a hidden page's renewal holds none.
const probe = await request(port, {
  method: 'POST', target: '/api/lease',
  headers: { Host: authority, 'Content-Type': 'application/json', 'X-Panel-Token': token },
  body: JSON.stringify({ page: 'a-probe-of-the-test', visible: false }),
});
const leases = probe.status !== 404;
if (leases) {
  const answer = (() => { try { return JSON.parse(probe.text); } catch { return {}; } })();
  check(probe.status === 200 && answer.ok === true && answer.lease_ms > 0 && typeof answer.armed === 'boolean',
    'a renewal of the lease is answered with the arming and the lease\'s time', probe.status + ' ' + probe.text.trim());
} else {
  console.log('skip: this panel answers 404 to a renewal of the lease; the checks of lost leases are left out');
}

// ---- One browser session -----------------------------------------------------------------
const profile = mkdtempSync(path.join(tmpdir(), 'zk-panel-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: browserPath,
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1366, height: 768 },
});
const page = context.pages()[0] || (await context.newPage());
const problems = [];
page.on('pageerror', (e) => problems.push('page error: ' + e.message));
// Refused actions show as failed loads in the console; anything else is a fault.
page.on('console', (m) => m.type() === 'error' && !/Failed to load resource: the server responded with a status of 4/.test(m.text()) && problems.push('console: ' + m.text()));

const text = (selector) => page.locator(selector).innerText();
async function until(what, predicate, timeout = 8000, arg = null) {
  try {
    await page.waitForFunction(predicate, arg, { timeout });
    check(true, what);
  } catch {
    check(false, what, 'not within ' + timeout + ' ms; message: ' + (await text('#message')));
  }
}
// The call log's rows that mention `needle`, as text.
const rowsWith = (needle) => page.evaluate((n) => [...document.querySelectorAll('#calls tbody tr')]
  .map((tr) => tr.innerText).filter((t) => t.includes(n)), needle);

// Where the stop bar's parts and the laser are in the window, and how wide the page is.
const layout = (p) => p.evaluate(() => {
  const box = (id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  };
  return {
    w: document.documentElement.clientWidth, h: innerHeight, scroll: document.documentElement.scrollWidth,
    bar: box('stopbar'), laser: box('laser-indicator'), off: box('laser-off'), power: box('power-off'), arm: box('armed'),
  };
});
const inView = (b, l) => b.bottom > b.top && b.top >= 0 && b.left >= 0 && b.bottom <= l.h && b.right <= l.w;
// The laser as the stop bar shows it: its words, its shape (by name and as drawn) and its picture.
const laserLook = async (p) => ({
  ...(await p.evaluate(() => {
    const box = document.getElementById('laser-indicator');
    const shape = getComputedStyle(box.querySelector('.shape'));
    return { word: document.getElementById('laser-word').textContent, shape: box.dataset.shape, clip: shape.clipPath, round: shape.borderTopLeftRadius };
  })),
  picture: await p.locator('#laser-indicator').screenshot(),
});
const laserWord = (p) => p.locator('#laser-word').innerText();

// The state as the server has it.
const serverState = async () => JSON.parse((await request(port, { target: '/api/state', headers: { Host: authority, 'X-Panel-Token': token } })).text);
// Arms from the page's switch unless it is armed already.
async function armed(p, what) {
  if (!(await p.locator('#armed').isChecked())) await p.click('#armed');
  try {
    await p.waitForFunction(() => !document.body.classList.contains('disarmed'), null, { timeout: 8000 });
    check(true, what);
  } catch {
    check(false, what, await p.locator('#message').innerText());
  }
}

// An action from the page's own context, as its script sends it: status and reply.
const post = (p, body) => p.evaluate(async ([t, b]) => {
  const r = await fetch('/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Panel-Token': t }, body: b });
  return { status: r.status, reply: await r.json() };
}, [token, JSON.stringify(body)]);

try {
  await page.goto(url);
  await until('the page loads with the token and follows the events',
    () => document.querySelector('#link').textContent === 'live');
  check(!page.url().includes(token), 'the token leaves the address bar', page.url());
  check((await page.evaluate(() => sessionStorage.getItem('zk-panel-token'))) === token, 'and stays in the tab\'s session storage');
  check((await text('#devices')).includes('simulated'), 'the page shows the simulated devices');
  await until('the system information is shown from the start-up read', () => document.querySelectorAll('#sys-info tr').length === 11);
  const sysInfo = await page.$$eval('#sys-info tr', (rows) => rows.map((r) => r.cells[0].textContent + '=' + r.cells[1].textContent));
  check(sysInfo.map((f) => f.replace(/=0x[0-9A-F]{4}$/, '=word').replace(/=0x[0-9A-F]{2}$/, '=byte')).join(' ') ===
    'byte0=byte word1=word byte3=byte byte4=byte byte5=byte byte6=byte word7=word byte9=byte byte10=byte word11=word word13=word',
    'the system information in the order of its bytes, words with four hex digits', sysInfo.join(' '));
  await until('the position arrives from the upload frames',
    () => document.querySelector('#plot').dataset.last === '0,0,0');

  // Disarmed: the server refuses what moves or emits, and sends nothing.
  check(!(await page.locator('#armed').isChecked()), 'the controls start disarmed');
  // What the host sent, as the simulators decoded it: all of it, and what moves or emits.
  const sent = async (re) => (await text('#frames')).split('\n').filter((l) => re.test(l));
  const sentLines = () => sent(/host>dev +(laser-on|laser-power|lift|move|single-focus|ext-trigger|continuous|fixed|auto)/);
  await page.click('#laser-on');
  await until('laser on while disarmed is refused', () => /not armed/.test(document.querySelector('#message').textContent));
  await page.click('button[data-jog="x"][data-sign="1"]');
  await until('a jog while disarmed is refused', () => /jog moves, emits or changes the controller: the controls are not armed/.test(document.querySelector('#message').textContent));
  const sneaked = await post(page, { action: 'move_axis', axis: 'z', position: 10 });
  check(sneaked.status === 409 && /not armed/.test(sneaked.reply.error), 'a move sent past the page while disarmed is refused by the server', JSON.stringify(sneaked));
  check((await rowsWith('focus_laser_on')).length === 0 && (await rowsWith('axis_')).length === 0, 'no call was made while disarmed');
  check((await sentLines()).length === 0, 'no frame went out while disarmed', (await sentLines()).join(' | '));

  // Making the machine safer never needs arming.
  await page.click('#laser-off');
  await until('laser off while disarmed is sent and acknowledged', () => [...document.querySelectorAll('#calls tbody tr')]
    .some((tr) => tr.innerText.includes('focus_laser_off()') && tr.innerText.includes('acknowledged')));
  check((await sent(/host>dev +laser-off/)).length === 1, 'its frame went out');
  await until('the stop bar shows the laser off', () => document.getElementById('laser-word').textContent === 'laser off');
  const offLook = await laserLook(page);
  check(offLook.shape === 'circle' && offLook.clip === 'none' && offLook.round !== '0px', 'laser off is drawn as a circle',
    JSON.stringify({ ...offLook, picture: undefined }));

  // Bad input: a clear reason, nothing sent.
  await page.fill('#jog-step', 'ten');
  await page.click('button[data-jog="y"][data-sign="1"]');
  await until('a step that is not a number is refused with the reason',
    () => /step must be a number/.test(document.querySelector('#message').textContent));
  await page.fill('#jog-step', '100');
  const odd = await page.evaluate(async (t) => {
    const p = (body) => fetch('/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Panel-Token': t }, body })
      .then(async (r) => r.status + ' ' + (await r.json()).error);
    return [await p('{"action":"self_destruct"}'), await p('{"action":"laser_on","power":300}'), await p('not json'),
      await p('{"action":"laser_off","action":"laser_on","power":1}')];
  }, token);
  check(/^400 unknown action/.test(odd[0]), 'an unknown action is refused', odd[0]);
  check(/^400 power 300 is out of range/.test(odd[1]), 'a power out of range is refused', odd[1]);
  check(/^400 .*not valid JSON/.test(odd[2]), 'a body that is not JSON is refused', odd[2]);
  check(/^400 .*appears twice/.test(odd[3]), 'a body with a repeated member is refused', odd[3]);

  // No position yet would refuse a jog; here there is one, so on to arming.
  await page.click('#armed');
  await until('the switch arms the controls', () => !document.body.classList.contains('disarmed'));

  await page.fill('form[data-action="laser_on"] input[name="power"]', '50');
  await page.click('#laser-on');
  await until('laser on shows "acknowledged"', () => [...document.querySelectorAll('#calls tbody tr')]
    .some((tr) => tr.innerText.includes('focus_laser_on(50)') && tr.innerText.includes('acknowledged')));
  check((await text('#laser-state')) === 'on, power 50', 'the laser state shows on, power 50', await text('#laser-state'));
  const onLook = await laserLook(page);
  check(onLook.word === 'LASER ON' && onLook.shape === 'triangle' && onLook.clip.startsWith('polygon') &&
    !onLook.picture.equals(offLook.picture), 'laser on changes the stop bar\'s words, shape and picture',
  JSON.stringify({ ...onLook, picture: undefined }));

  // The operator's view: the stop bar and the laser in the first screen at both sizes, and
  // in view still at the bottom of the page; nothing scrolls sideways.
  for (const [w, h] of [[1366, 768], [360, 640]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate(() => window.scrollTo(0, 0));
    const top = await layout(page);
    check(['bar', 'laser', 'off', 'power', 'arm'].every((k) => inView(top[k], top)),
      'at ' + w + '×' + h + ' the stop bar and the laser are in the first screen', JSON.stringify(top));
    check(top.scroll <= top.w, 'at ' + w + '×' + h + ' nothing scrolls sideways', top.scroll + ' px wide');
    check((await laserWord(page)) === 'LASER ON', 'at ' + w + '×' + h + ' the stop bar says LASER ON', await laserWord(page));
    const file = path.join(path.dirname(screenshot), 'panel-' + w + 'x' + h + '.png');
    await page.screenshot({ path: file });
    console.log('screenshot: ' + file);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const bottom = await layout(page);
    check(bottom.bar.top >= 0 && ['off', 'power', 'arm', 'laser'].every((k) => inView(bottom[k], bottom)),
      'at ' + w + '×' + h + ' the stop bar stays in view at the bottom of the page', JSON.stringify(bottom));
  }
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.evaluate(() => window.scrollTo(0, 0));

  // Esc sends laser off wherever the focus is, and leaves a text field as it was.
  const offsBeforeEsc = (await rowsWith('focus_laser_off()')).length;
  await page.fill('#jog-step', '250');
  await page.focus('#jog-step');
  await page.keyboard.press('Escape');
  await until('Esc in a text field sends laser off', () => document.getElementById('laser-word').textContent === 'laser off');
  check((await rowsWith('focus_laser_off()')).length === offsBeforeEsc + 1 && (await page.inputValue('#jog-step')) === '250',
    'one laser off, and the field keeps what was typed', (await rowsWith('focus_laser_off()')).length - offsBeforeEsc);
  await page.fill('#jog-step', '100');
  await page.click('#laser-on');
  await until('the laser on again', () => document.getElementById('laser-word').textContent === 'LASER ON');

  const before = await page.locator('#plot').getAttribute('data-last');
  await page.fill('input[name="x.position"]', '1000');
  await page.fill('input[name="y.position"]', '-2000');
  await page.fill('input[name="z.position"]', '1500');
  await page.click('#move-xyz');
  await until('the plotted position changes after an armed move',
    () => document.querySelector('#plot').dataset.last === '1000,-2000,1500');
  check(before !== '1000,-2000,1500' && (await text('#pos-y')) === '-2000', 'the numbers show the new position');

  // Quick jogs add up from the last target, not from the last reported position.
  for (let i = 0; i < 3; i++) await page.click('button[data-jog="y"][data-sign="1"]');
  await until('three quick jogs of 100 end 300 further', () => document.querySelector('#plot').dataset.last === '1000,-1700,1500');

  const sentBefore = (await sentLines()).length;
  await page.fill('input[name="z.position"]', '6000');
  await page.click('#move-xyz');
  await until('a move beyond a limit shows the refusal', () => [...document.querySelectorAll('#calls tbody tr')]
    .some((tr) => tr.innerText.includes('axis_xyz_abs_move(1000, -2000, 6000)')));
  const refusal = (await rowsWith('6000'))[0] || '';
  check(refusal.includes('KELMIR_ERR_FAILED') && refusal.includes('Z轴超出限位') && refusal.includes('Z axis beyond its limit'),
    'the refusal shows its result name, text and gloss', refusal);
  check((await sentLines()).length === sentBefore, 'the refused move sent no frame');

  // A relative move is tested where it ends: X 1000 + 9000 is at the limit, + 7777 more is not.
  const rel = (dx) => post(page, { action: 'move_xyz', mode: 'rel', x: { position: dx }, y: { position: 0 }, z: { position: 0 } });
  const firstRel = await rel(9000);
  check(firstRel.status === 200 && firstRel.reply.call.result === 24, 'a relative move to the limit is sent', JSON.stringify(firstRel));
  await until('the platform reaches the limit', () => document.querySelector('#plot').dataset.last === '10000,-1700,1500');
  const secondRel = await rel(7777);
  check(secondRel.status === 400 && secondRel.reply.error.includes('X轴超出限位') && secondRel.reply.error.includes('17777'),
    'a relative move beyond the limit is refused with the library\'s text for X', JSON.stringify(secondRel));
  // Its displacement, 7777, would be 61 1E on the wire; a move after it shows the line is seen.
  await post(page, { action: 'move_axis', axis: 'z', position: 1400 });
  await until('the platform moved on', () => document.querySelector('#plot').dataset.last === '10000,-1700,1400');
  check(!(await text('#frames')).includes('61 1E'), 'the refused relative move sent no frame');

  await page.fill('form[data-action="single_focus"] input[name="deadline_ms"]', '3000');
  await page.click('#single-focus');
  await until('a failed single focus shows the device code', () => document.querySelector('#focus-code').textContent === '7');
  const focusRow = (await rowsWith('focus_single_focus_timeout(3000)'))[0] || '';
  check(focusRow.includes('单次对焦失败，设备错误码:7') && focusRow.includes('device error code 7'), 'with its text and gloss', focusRow);

  await page.click('button[data-send="sys_info"]');
  await until('the system information is read again on request', () => [...document.querySelectorAll('#calls tbody tr')]
    .filter((tr) => tr.innerText.includes('focus_read_sys_info()')).length === 2);
  check(/laser-on .*payload 01 32/.test(await text('#frames')), 'the frames on the wire are shown decoded');

  await page.locator('#message').scrollIntoViewIfNeeded();
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log('screenshot: ' + screenshot);

  // At 800 px the page reflows into one column: nothing needs scrolling sideways.
  await page.setViewportSize({ width: 800, height: 1000 });
  const wide = await page.evaluate(() => [document.documentElement.scrollWidth,
    document.querySelector('#controller').getBoundingClientRect().top >= document.querySelector('#platform').getBoundingClientRect().bottom]);
  check(wide[0] <= 800 && wide[1], 'at 800 px the page is one column no wider than the window', JSON.stringify(wide));
  await page.setViewportSize({ width: 1280, height: 1000 });

  // The arming is looked at again on the device's thread: a laser on that waits behind a
  // single focus while the controls are disarmed is not sent.
  const raced = await page.evaluate(async (t) => {
    const p = (body) => fetch('/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Panel-Token': t }, body: JSON.stringify(body) })
      .then(async (r) => ({ status: r.status, reply: await r.json() }));
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    const focus = p({ action: 'single_focus', deadline_ms: 3000 });
    await pause(150);
    const laser = p({ action: 'laser_on', power: 60 });
    await pause(150);
    const disarm = await p({ action: 'arm', armed: false });
    return { disarm, laser: await laser, focus: await focus };
  }, token);
  check(raced.disarm.reply.armed === false && raced.laser.status === 409 && /not armed/.test(raced.laser.reply.error),
    'a laser on queued before a disarm is refused when its turn comes', JSON.stringify(raced.laser));
  check(!(await text('#frames')).includes('payload 01 3C'), 'and its frame never went out');

  // Disarming switched off what the panel had switched on.
  await until('the switch shows disarmed', () => document.body.classList.contains('disarmed'));
  await until('disarming switched the laser off', () => document.querySelector('#laser-state').textContent.startsWith('off') &&
    document.getElementById('laser-word').textContent === 'laser off');
  check((await rowsWith('switched the laser off')).length >= 1, 'and says so in the log', (await rowsWith('laser off')).join(' | '));

  // Five single focuses from the page, then the switch: the page keeps a connection free
  // for it and the server answers it at once, before the first focus has ended.
  await page.click('#armed');
  await until('armed for five focuses', () => !document.body.classList.contains('disarmed'));
  const focusesBefore = (await rowsWith('focus_single_focus_timeout')).length;
  for (let i = 0; i < 5; i++) await page.click('#single-focus');
  await page.click('#armed');
  await until('the switch disarms while five focuses wait', () => document.body.classList.contains('disarmed'));
  check((await rowsWith('focus_single_focus_timeout')).length === focusesBefore,
    'before the first of them has ended', (await rowsWith('focus_single_focus_timeout')).length - focusesBefore);
  await until('the focus under way ends', () => [...document.querySelectorAll('#calls tbody tr')]
    .filter((tr) => tr.innerText.includes('focus_single_focus_timeout')).length > 0, 8000);
  await page.waitForFunction((n) => [...document.querySelectorAll('#calls tbody tr')]
    .filter((tr) => /single_focus moves, emits/.test(tr.innerText)).length >= n, 4, { timeout: 8000 }).catch(() => {});
  check((await rowsWith('focus_single_focus_timeout')).length === focusesBefore + 1,
    'and the four after it were refused when their turn came', (await rowsWith('focus_single_focus_timeout')).length - focusesBefore);

  // A stream that brings nothing, not even the panel's keep-alive, shows stalled at once:
  // the panel is stopped for some 4 s. The page's renewals get no answer meanwhile, and it
  // says so.
  process.kill(panel.pid, 'SIGSTOP');
  try {
    await until('a stream quiet for 3 s shows stalled, in words', () => /^STALLED/.test(document.getElementById('link').textContent), 5500);
    check(/not renewed/.test(await text('#lease')), 'and the renewals that get no answer are shown', await text('#lease'));
  } finally {
    await wait(1000);
    process.kill(panel.pid, 'SIGCONT');
  }
  await until('the link is live again once the panel goes on', () => document.getElementById('link').textContent === 'live', 10000);

  if (leases) {
    // A page whose script is held (a hung tab) renews nothing; the stream its browser keeps
    // is no page. The panel disarms and switches the laser off; the page, going on, says so
    // at once.
    await armed(page, 'armed before the page hangs');
    await post(page, { action: 'laser_on', power: 20 });
    await until('with the laser on', () => document.getElementById('laser-word').textContent === 'LASER ON');
    const cdp = await context.newCDPSession(page);
    await cdp.send('Debugger.enable');
    await cdp.send('Debugger.pause');
    let lost = {};
    try {
      await eventually('the panel disarms a hung page and switches the laser off', async () => {
        const latest = (await serverState()).latest;
        lost = latest.armed;
        return (latest.armed.armed === false && typeof latest.armed.why === 'string' && latest.controller.laser.on === false) ||
          JSON.stringify(latest.armed) + ' laser ' + JSON.stringify(latest.controller.laser);
      }, 12000);
    } finally {
      await cdp.send('Debugger.resume');
      await cdp.detach();
    }
    await until('the page going on shows the arming lost, with the panel\'s reason', (why) => {
      const l = document.getElementById('lease');
      return l.classList.contains('lost') && /LOST THE ARMING at \S+/.test(l.textContent) && l.textContent.includes(why) &&
        !document.getElementById('armed').checked && document.getElementById('laser-word').textContent === 'laser off';
    }, 4000, lost.why);

    // A hidden tab lets go of the arming: the page tells the panel and says so itself.
    await armed(page, 'armed again');
    check((await text('#lease')) === '', 'which clears the lost arming', await text('#lease'));
    const visibility = (hidden) => page.evaluate((h) => {
      for (const [name, value] of [['hidden', h], ['visibilityState', h ? 'hidden' : 'visible']]) {
        if (h) Object.defineProperty(document, name, { configurable: true, get: () => value });
        else delete document[name];
      }
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await visibility(true);
    await until('a hidden tab shows at once that it let go of the arming', () =>
      /LOST THE ARMING/.test(document.getElementById('lease').textContent) && !document.getElementById('armed').checked, 2000);
    await eventually('and the panel disarms', async () => (await serverState()).latest.armed.armed === false, 8000);
    await visibility(false);
    await armed(page, 'in view again, it arms');
  }

  // What the panel's description says a call sets and what cannot be undone, from a
  // description that says both for the lift (and a mode of its own for it, which the panel
  // never reports): the control says it and asks once more, and a successful call sets the
  // state it names.
  const described = JSON.parse((await request(port, { target: '/api/actions', headers: { Host: authority } })).text);
  const stated = described.filter((a) => typeof a.cannot_undo === 'string' && a.cannot_undo);
  for (const a of stated) {
    const title = await page.locator('[data-send="' + a.name + '"], form[data-action="' + a.name + '"] button[type="submit"]').first().getAttribute('title');
    check((title || '').includes(a.cannot_undo), a.name + '\'s control says what cannot be undone', title);
  }
  if (!stated.length) console.log('note: the panel says of no action that it cannot be undone');
  await armed(page, 'armed for the lift');
  const fixture = await context.newPage();
  fixture.on('pageerror', (e) => problems.push('the page with a made description: ' + e.message));
  const undo = 'the lift stays where it was sent';
  const liftMode = 'a mode only this description names';
  await fixture.route('**/api/actions', async (route) => {
    const response = await route.fetch();
    const list = (await response.json()).map((a) => (a.name === 'lift'
      ? { ...a, cannot_undo: undo, on_success: { ...a.on_success, mode: liftMode } } : a));
    await route.fulfill({ response, json: list });
  });
  await fixture.goto(url);
  await fixture.waitForFunction(() => document.getElementById('link').textContent === 'live' &&
    !document.body.classList.contains('disarmed'), null, { timeout: 8000 }).catch(() => {});
  check(((await fixture.locator('#lift').getAttribute('title')) || '').includes(undo), 'the control says what cannot be undone');
  // Each field starts at the first value the description gives (a laser power of 50, the
  // longest focus deadline), not at the bottom of its range.
  const firsts = described.flatMap((a) => a.args.filter((x) => x.type !== 'motion' && x.first !== null)
    .map((x) => [a.name, x.member, String(x.first)]));
  const started = await fixture.evaluate((list) => list.map(([a, m]) =>
    (document.querySelector('form[data-action="' + a + '"] input[name="' + m + '"]') || {}).value), firsts);
  check(firsts.length > 0 && firsts.every(([, , v], i) => started[i] === v) &&
    firsts.some(([a, m, v]) => a === 'laser_on' && m === 'power' && v === '50') &&
    firsts.some(([a, m, v]) => a === 'single_focus' && m === 'deadline_ms' && v === '3000'),
  'each field starts at its first value from the description', JSON.stringify({ firsts, started }));
  const lifts = async () => (await rowsWith('focus_lift_control(')).length;
  const liftsBefore = await lifts();
  await fixture.fill('form[data-action="lift"] input', '7');
  await fixture.click('#lift');
  const asked = await fixture.locator('.confirm').innerText().catch(() => '');
  check(asked.includes(undo), 'pressed, it asks once more and says why', asked);
  await fixture.click('.confirm button:text("Cancel")');
  await wait(300);
  check((await fixture.locator('.confirm').count()) === 0 && (await lifts()) === liftsBefore, 'cancelled, nothing is sent');
  await fixture.click('#lift');
  await fixture.click('.confirm button:text("Send lift")');
  try {
    await fixture.waitForFunction((m) => (document.querySelector('dd[data-state="lift"]') || {}).textContent === '7' &&
      (document.querySelector('dd[data-state="mode"]') || {}).textContent === m, liftMode, { timeout: 8000 });
    check(true, 'confirmed, it is sent, and its success sets the state the description names');
  } catch {
    check(false, 'confirmed, it is sent, and its success sets the state the description names', await fixture.locator('#message').innerText());
  }
  await eventually('one lift call', async () => (await lifts()) === liftsBefore + 1 || (await lifts()) - liftsBefore, 5000);
  await fixture.close();

  // Seven tabs share one event stream: each loads, follows the events and gets answers.
  await armed(page, 'armed again');
  const tabs = [page];
  for (let i = 1; i < 7; i++) {
    const t = await context.newPage();
    t.on('pageerror', (e) => problems.push('tab ' + i + ': ' + e.message));
    // The seventh as --open starts it: the launch file, which goes on to the panel.
    await t.goto(i < 6 ? url : 'file://' + launchCopy);
    tabs.push(t);
  }
  for (const [i, t] of tabs.entries()) {
    try {
      await t.waitForFunction(() => document.querySelector('#link').textContent === 'live' && !document.body.classList.contains('disarmed'), null, { timeout: 8000 });
      check(true, 'tab ' + (i + 1) + ' of 7 is live and shows the controls armed');
    } catch {
      check(false, 'tab ' + (i + 1) + ' of 7 is live', await t.locator('#message').innerText());
    }
  }
  const answers = await Promise.all(tabs.map((t) => Promise.race([
    post(t, { action: 'sys_info' }), new Promise((r) => setTimeout(() => r({ status: 'no answer in 10 s' }), 10000))])));
  check(answers.every((a) => a.status === 200), 'with seven tabs open every tab\'s action is answered', answers.map((a) => a.status).join(' '));
  const laser7 = await post(tabs[6], { action: 'laser_on', power: 40 });
  check(laser7.status === 200, 'the seventh tab switches the laser on', JSON.stringify(laser7.status));
  await tabs[6].click('#laser-off');
  await until('the first tab sees the laser go off from the seventh', () => document.querySelector('#laser-state').textContent.startsWith('off'));
  check(problems.length === 0, 'no script errors in the pages', problems.join('; '));

  // Sixteen answers at work (a focus under way, four waiting, eleven reads behind it): what
  // never needs arming goes ahead of the focuses, laser off and power off are not refused
  // as busy, two laser offs make one call, and the disarm is answered before the focus ends.
  let order = 0;
  const ask = (body) => request(port, {
    method: 'POST', target: '/api/action',
    headers: { Host: authority, 'Content-Type': 'application/json', 'X-Panel-Token': token }, body: JSON.stringify(body),
  }).then((r) => ({ ...r, n: ++order, body }));
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const laserOffs = async () => (await request(port, { target: '/api/state', headers: { Host: authority, 'X-Panel-Token': token } }))
    .text.split('"text":"focus_laser_off()"').length - 1;
  const offsBefore = await laserOffs();
  const phaseStart = (await serverState()).now;
  const focuses = [ask({ action: 'single_focus', deadline_ms: 3000 })];
  await pause(150);
  for (let i = 0; i < 4; i++) focuses.push(ask({ action: 'single_focus', deadline_ms: 3000 }));
  await pause(50);
  const reads = [];
  for (let i = 0; i < 11; i++) reads.push(ask({ action: ['sys_info', 'time_get', 'query_result'][i % 3] }));
  await pause(100);
  const seventeenth = await ask({ action: 'sys_info' });
  check(seventeenth.status === 503, 'a seventeenth read is answered busy', seventeenth.status);
  const stops = [ask({ action: 'laser_off' }), ask({ action: 'laser_off' }), ask({ action: 'power_off' })];
  await pause(50);
  const disarmed = await ask({ action: 'arm', armed: false });
  const [done, readsDone, stopsDone] = [await Promise.all(focuses), await Promise.all(reads), await Promise.all(stops)];
  check(disarmed.status === 200 && disarmed.n < done[0].n, 'the disarm is answered before the focus under way ends',
    disarmed.status + ' #' + disarmed.n + ' vs #' + done[0].n);
  check(stopsDone.every((r) => r.status === 200), 'laser off and power off are answered 200 while sixteen wait',
    stopsDone.map((r) => r.status).join(' '));
  // In the device thread's own order: each call's time against the refusal of the first
  // waiting focus, which the disarm made refused when its turn came.
  const turned = (await serverState()).notices
    .filter((n) => n.at > phaseStart && /^refused: single_focus moves/.test(n.text)).map((n) => n.at);
  const ahead = [...readsDone, ...stopsDone].map((r) => ({ action: r.body.action, status: r.status, at: (JSON.parse(r.text).call || {}).at }));
  check(turned.length > 0 && ahead.every((r) => r.status === 200 && r.at < Math.min(...turned)),
    'every action that needs no arming went ahead of the waiting focuses',
    ahead.map((r) => r.action + ' ' + r.status + ' at ' + r.at).join(', ') + '; focuses refused at ' + turned.join(' '));
  const offCalls = stopsDone.slice(0, 2).map((r) => JSON.parse(r.text).call);
  check(offCalls[0] && offCalls[1] && offCalls[0].at === offCalls[1].at && (await laserOffs()) === offsBefore + 1,
    'the two laser offs waiting together made one call', JSON.stringify(offCalls) + ' calls ' + ((await laserOffs()) - offsBefore));
  await page.click('#armed');
  await until('armed again after the queue', () => !document.body.classList.contains('disarmed'));

  // Armed with the laser on when the panel ends: it switches the laser off on the way out.
  const last = await post(page, { action: 'laser_on', power: 30 });
  check(last.status === 200, 'the laser is on before the panel ends');

  // SIGTERM ends the panel cleanly, switching the laser off first; the page says at once
  // that it lost the panel, with what to do.
  const exited = new Promise((resolve) => panel.on('exit', (code, signal) => resolve(signal || code)));
  panel.kill('SIGTERM');
  const status = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running after 10 s'), 10000))]);
  check(status === 0, 'SIGTERM ends the panel with status 0', status);
  check(/switched the laser off: the panel ended/.test(panelErr), 'the end of the panel switched the laser off',
    panelErr.split('\n').slice(-4).join(' | '));
  await until('the page shows the link lost, with a hint', () =>
    /^link lost.*is zkctl panel still running/.test(document.getElementById('link').textContent), 5000);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(path.dirname(launchCopy), { recursive: true, force: true });
  if (panel.exitCode === null && panel.signalCode === null) panel.kill('SIGKILL');
}

rmSync(runtime, { recursive: true, force: true });

// ---- A second panel, driven by plain requests ---------------------------------------------
// A controller that never answers, and a platform whose frames all come 2 s late, as the
// simulators play them.
const second = spawn(zkctl, ['panel', '--sim', '--sim-focus-silent', '--sim-axis-delay', '2000',
  '--limits', '10000,-10000,10000,-10000,5000,0'], { stdio: ['ignore', 'pipe', 'pipe'] });
let secondErr = '';
second.stderr.on('data', (d) => (secondErr += d));
const url2 = new URL(await new Promise((resolve, reject) => {
  let out = '';
  second.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
  });
  second.on('exit', (code) => reject(new Error('the second panel ended early with ' + code)));
}));
const host2 = url2.host;
const token2 = url2.searchParams.get('token');
const port2 = Number(url2.port);
const act2 = (body) => request(port2, {
  method: 'POST', target: '/api/action',
  headers: { Host: host2, 'Content-Type': 'application/json', 'X-Panel-Token': token2 }, body: JSON.stringify(body),
}).then((r) => ({ status: r.status, reply: JSON.parse(r.text) }));
const state2 = async () => JSON.parse((await request(port2, { target: '/api/state', headers: { Host: host2, 'X-Panel-Token': token2 } })).text);
const openStream2 = () => new Promise((resolve, reject) => {
  const r = http.get({ host: '127.0.0.1', port: port2, path: '/api/events?token=' + token2, headers: { Host: host2 }, setHost: false },
    (res) => resolve(res));
  r.on('error', reject);
});
// A page of plain requests: its lease, renewed every second while held, where the panel
// holds leases.
const page2 = 'plain-requests-page';
const lease2 = (visible) => request(port2, {
  method: 'POST', target: '/api/lease',
  headers: { Host: host2, 'Content-Type': 'application/json', 'X-Panel-Token': token2 }, body: JSON.stringify({ page: page2, visible }),
});
const leases2 = (await lease2(false)).status !== 404;
let renewing = null;
async function holdLease(on) {
  clearInterval(renewing);
  renewing = null;
  if (!leases2 || !on) return;
  await lease2(true);
  renewing = setInterval(() => lease2(true).catch(() => {}), 1000);
}
const arm2 = () => act2(leases2 ? { action: 'arm', armed: true, page: page2 } : { action: 'arm', armed: true });

try {
  // No page, no arming: plain requests cannot leave the panel armed. An arm that names no
  // page is a malformed request; one that names a page without a lease is refused below.
  const bare = await act2({ action: 'arm', armed: true });
  check(bare.status === 400 && /page is missing/.test(bare.reply.error) && !(await state2()).latest.armed.armed,
    'arming without an open page is refused', JSON.stringify(bare));

  let stream = await openStream2();
  if (leases2) {
    const streamOnly = await arm2();
    check(streamOnly.status === 409 && !(await state2()).latest.armed.armed,
      'a stream alone is no page: arming for a page that holds no lease is refused', JSON.stringify(streamOnly));
  }
  await holdLease(true);
  const armed2 = await arm2();
  check(armed2.status === 200 && armed2.reply.armed === true, 'with a page open the controls arm', JSON.stringify(armed2));

  // Limits under lag: relative moves of +9000 0.7 s apart, while the uploads still show X
  // where it was: the second and third are refused, and the platform stops at 9000.
  await eventually('the late uploads arrive', async () => (await state2()).positions.length > 0 || 'none yet');
  const moves = [];
  for (let i = 0; i < 3; i++) {
    moves.push(await act2({ action: 'move_xyz', mode: 'rel', x: { position: 9000 }, y: { position: 0 }, z: { position: 0 } }));
    await wait(700);
  }
  check(moves[0].status === 200 && moves.slice(1).every((m) => m.status === 400 && /X轴超出限位/.test(m.reply.error)),
    'with uploads 2 s late, relative moves after the first are refused from the commanded target',
    moves.map((m) => m.status + ' ' + (m.reply.error || '')).join(' | '));
  await eventually('the platform reports X at 9000, inside its limit', async () => {
    const p = (await state2()).positions.at(-1);
    return (p && p.x === 9000) || p;
  });

  // Continuous focus counts as switched on though the controller never acknowledges it;
  // the page going (its lease not renewed, its stream still open; without leases its
  // stream closing) disarms and switches the laser off.
  const cont = await act2({ action: 'continuous_focus' });
  check(cont.status === 200 && cont.reply.call.result === -8, 'continuous focus goes out unacknowledged', JSON.stringify(cont.reply.call));
  if (leases2) await holdLease(false);
  else stream.destroy();
  let why = '';
  await eventually('the page going while armed disarms', async () => {
    const a = (await state2()).latest.armed;
    why = a.why;
    return (a.armed === false && typeof a.why === 'string' && (leases2 || a.why === 'the last page closed')) || a;
  });
  // Laser off does not end a mode: power off, the call its row names, does.
  await eventually('and sends power off for the continuous focus', async () =>
    (await state2()).notices.some((n) => /switch(ed)? continuous focus off with focus_power_off/.test(n.text) && n.text.endsWith(': ' + why)) ||
      (await state2()).notices.map((n) => n.text));
  if (leases2) stream.destroy();

  // A laser on without acknowledgement may be on: the end of the panel switches it off.
  stream = await openStream2();
  await holdLease(true);
  await arm2();
  const on = await act2({ action: 'laser_on', power: 20 });
  check(on.status === 200 && on.reply.call.result === -8, 'laser on goes out unacknowledged', JSON.stringify(on.reply.call));
  const ended = new Promise((resolve) => second.on('exit', (code, signal) => resolve(signal || code)));
  second.kill('SIGTERM');
  const code2 = await Promise.race([ended, wait(10000).then(() => 'still running after 10 s')]);
  check(code2 === 0 && /could not switch the laser off \(-8\): the panel ended/.test(secondErr),
    'the end of the panel sends laser off for the unacknowledged laser on', code2 + ' ' + secondErr.split('\n').slice(-3).join(' | '));
  stream.destroy();
} finally {
  await holdLease(false);
  second.kill('SIGKILL');
}

console.log(failures === 0 ? 'panel browser test passed' : failures + ' check(s) failed');
process.exit(failures === 0 ? 0 : 1);
