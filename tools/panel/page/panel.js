// The panel page: follows the server's event stream and sends the person's actions. The
// server checks every action again (numbers, ranges, the armed switch); the page only
// shows what it says.
'use strict';

const $ = (id) => document.getElementById(id);

// The session token comes in the address the panel printed. It moves to this tab's
// sessionStorage and out of the address bar, so it stays out of the history and a reload
// still finds it.
const token = (() => {
  const here = new URL(location.href);
  const given = here.searchParams.get('token');
  if (given) {
    sessionStorage.setItem('zk-panel-token', given);
    here.searchParams.delete('token');
    history.replaceState(null, '', here.pathname + here.search + here.hash);
    return given;
  }
  return sessionStorage.getItem('zk-panel-token') || '';
})();
const longestWindow = 30; // seconds shown in the plot, once there are that many
const shortestWindow = 5;
const keptCalls = 200;
const keptFrames = 300;

let setup = {};
let positions = [];
let clockOffset = 0; // server time minus page time, in seconds
let frames = [];

// ---- Sending ------------------------------------------------------------------------------

function say(text, kind) {
  const m = $('message');
  m.textContent = text;
  m.className = 'message ' + (kind || '');
}

// The text of a field as the person typed it: a number when it is one, otherwise the text
// itself, which the server refuses with its reason.
function valueOf(text) {
  const t = String(text).trim();
  return /^-?\d+$/.test(t) ? Number(t) : t;
}

// A browser keeps at most six connections to one server, shared by all its tabs: the event
// stream holds one. Actions that wait for a device take at most four more, counted over
// every tab of this browser by named locks, so that laser off, power off and the armed
// switch always find one free and never wait behind a long call. Without the locks (a
// page not reached on a loopback or https address) the count is this tab's own.
// The stops are named by the panel's description of its actions (renderControls).
const stopActions = new Set(['arm']);
const actionPlaces = 4;
let placeTurn = 0;
let placesTaken = 0;
const placeWaiters = [];
let actionTail = Promise.resolve();

async function inPlace(work) {
  if (navigator.locks) {
    for (let i = 0; i < actionPlaces; i++) {
      const done = await navigator.locks.request('zk-panel-action-' + i, { ifAvailable: true },
        async (lock) => (lock ? [await work()] : null));
      if (done) return done[0];
    }
    placeTurn = (placeTurn + 1) % actionPlaces;
    return navigator.locks.request('zk-panel-action-' + placeTurn, work);
  }
  while (placesTaken >= actionPlaces) await new Promise((r) => placeWaiters.push(r));
  placesTaken += 1;
  try {
    return await work();
  } finally {
    placesTaken -= 1;
    const next = placeWaiters.shift();
    if (next) next();
  }
}

// Ordinary actions go out in the order asked, each once it has a place.
function inTurn(work) {
  let started;
  const begun = new Promise((r) => (started = r));
  const result = actionTail.then(() => inPlace(() => {
    started();
    return work();
  }));
  result.catch(() => started());
  actionTail = begun;
  return result;
}

async function post(request) {
  const r = await fetch('/api/action', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Panel-Token': token },
    body: JSON.stringify(request),
  });
  return r.json().catch(() => ({ ok: false, error: 'HTTP ' + r.status }));
}

async function send(request) {
  let reply;
  try {
    reply = await (stopActions.has(request.action) ? post(request) : inTurn(() => post(request)));
  } catch (e) {
    say('the panel does not answer: ' + e.message, 'error');
    return null;
  }
  if (!reply.ok) {
    say('refused: ' + reply.error, 'error');
  } else if (reply.call) {
    const c = reply.call;
    say(c.text + ' → ' + c.result + ' ' + c.meaning + (c.error ? ' · ' + c.error + (c.error_en ? ' (' + c.error_en + ')' : '') : ''),
        c.ok ? 'ok' : 'error');
  } else if ('armed' in reply) {
    say(reply.armed ? 'controls armed: moves and the laser are live' : 'controls disarmed', reply.armed ? 'error' : 'ok');
  }
  return reply;
}

// ---- The controls -------------------------------------------------------------------------

// The panel describes its actions (GET /api/actions): their names, devices, effects, the
// arming rule and each argument's member, type and range. The controls are made from that.

// Where a field starts when its argument has no fallback and the bottom of its range is not
// a useful start. Only a suggestion: the server checks every value.
const firstValues = {
  'laser_on.power': 50, 'laser_power.power': 50, 'lift.value': 1, 'single_focus.deadline_ms': 3000,
  'fixed_cycle.a': 100, 'fixed_cycle.b': 10, 'calib_move.a': 1, 'calib_move.b': 100,
};
// The groups of a section in their order, by what the calls do.
const groups = [['switches off', 'Switching off'], ['emits', 'Laser'], ['moves', 'Moves and modes'],
  ['configures', 'Settings'], ['reads', 'Reading']];
const paramRange = { min: 0, max: 65535, fallback: 0 };

function make(tag, props, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  e.append(...children);
  return e;
}

function words(name) {
  const t = name.replace(/_/g, ' ');
  return t[0].toUpperCase() + t.slice(1);
}

function input(action, name, range, size) {
  const start = range.fallback !== null && range.fallback !== undefined ? range.fallback
    : (firstValues[action + '.' + name] ?? Math.min(Math.max(0, range.min), range.max));
  return make('input', { name, value: String(start), size, title: range.min + ' to ' + range.max });
}

function button(a, submit) {
  const b = make('button', {
    type: submit ? 'submit' : 'button',
    className: a.only_stops ? 'safe' : a.needs_arming ? 'gated' : '',
    textContent: words(a.name),
    title: a.needs_arming ? 'sent only while the controls are armed' : a.only_stops
      ? 'never needs arming and never waits behind another call' : 'only reads',
  });
  if (!submit) b.dataset.send = a.name;
  // Named after the action, unless the page already has that name for something else.
  const id = a.name.replace(/_/g, '-');
  if (!$(id)) b.id = id;
  return b;
}

// A form for an action with arguments: its choice, its numbers, and a table of motions.
function formOf(a) {
  const motions = a.args.filter((x) => x.type === 'motion');
  const line = make('div', { className: 'row' });
  if (a.pick) {
    const select = make('select', { name: a.pick.member }, ...a.pick.choices.map((c) => make('option', { textContent: c })));
    line.append(make('label', {}, a.pick.member + ' ', select));
  }
  for (const x of a.args.filter((x) => x.type !== 'motion')) {
    line.append(make('label', {}, x.member.replace(/_/g, ' ') + ' ', input(a.name, x.member, x, x.max > 255 ? 6 : 4)), ' ');
  }
  line.append(button(a, true));
  const form = make('form', { className: motions.length ? 'xyz' : 'row' }, line);
  form.dataset.action = a.name;
  if (motions.length) {
    const head = make('tr', {}, ...['', 'position', 'param1', 'param2'].map((t) => make('th', { textContent: t })));
    const rows = motions.map((m) => make('tr', {}, make('th', { textContent: m.member.toUpperCase() }),
      make('td', {}, input(a.name, m.member + '.position', { min: m.min, max: m.max, fallback: 0 }, 7)),
      make('td', {}, input(a.name, m.member + '.param1', paramRange, 5)),
      make('td', {}, input(a.name, m.member + '.param2', paramRange, 5))));
    form.append(make('table', {}, head, ...rows));
  }
  return form;
}

function renderControls(actions) {
  for (const a of actions) {
    if (a.only_stops) stopActions.add(a.name);
  }
  for (const device of ['axis', 'focus']) {
    const place = $(device + '-controls');
    const mine = actions.filter((a) => a.device === device);
    const present = groups.filter(([effect]) => mine.some((a) => a.effect === effect));
    for (const [effect, heading] of present) {
      if (present.length > 1) place.append(make('h3', { textContent: heading }));
      const these = mine.filter((a) => a.effect === effect);
      const plain = these.filter((a) => !a.args.length && !a.pick);
      if (plain.length) place.append(make('div', { className: 'row' }, ...plain.map((a) => button(a, false))));
      for (const a of these.filter((x) => x.args.length || x.pick)) place.append(formOf(a));
    }
  }
}

function formRequest(form) {
  const request = { action: form.dataset.action };
  for (const el of form.querySelectorAll('input[name], select[name]')) {
    const path = el.name.split('.');
    const value = el.tagName === 'SELECT' ? el.value : valueOf(el.value);
    if (path.length === 2) {
      request[path[0]] = request[path[0]] || {};
      request[path[0]][path[1]] = value;
    } else {
      request[path[0]] = value;
    }
  }
  return request;
}

function wireActions() {
  for (const form of document.querySelectorAll('form[data-action]')) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      send(formRequest(form));
    });
  }
  for (const b of document.querySelectorAll('button[data-send]')) {
    b.addEventListener('click', () => {
      const request = { action: b.dataset.send };
      if (b.dataset.with) {
        const form = b.closest('form');
        request[b.dataset.with] = valueOf(form.querySelector('[name="' + b.dataset.with + '"]').value);
      }
      send(request);
    });
  }
  for (const b of document.querySelectorAll('button[data-jog]')) {
    b.addEventListener('click', () => {
      const step = valueOf($('jog-step').value);
      send({ action: 'jog', axis: b.dataset.jog, step: typeof step === 'number' ? step * Number(b.dataset.sign) : step });
    });
  }
  $('armed').addEventListener('change', async (e) => {
    const want = e.target.checked;
    const reply = await send({ action: 'arm', armed: want });
    showArmed(reply && reply.ok ? reply.armed : !want);
  });
  $('show-uploads').addEventListener('change', drawFrames);
  $('plot-scale').addEventListener('change', (e) => {
    $('plot').dataset.scale = e.target.value;
    drawPlot();
  });
}

// ---- Showing ------------------------------------------------------------------------------

function showArmed(on) {
  $('armed').checked = on;
  $('armed').parentElement.classList.toggle('on', on);
  document.body.classList.toggle('disarmed', !on);
}

function fmt(t) {
  return Number(t).toFixed(2);
}

function callRow(c) {
  const tr = document.createElement('tr');
  tr.className = c.ok ? 'good' : 'bad';
  const cells = [
    [fmt(c.at), 'mono'], [c.text, 'mono call'], [String(c.result), 'mono result'], [c.result_name || '', 'mono name'],
    [c.meaning, 'meaning'], [c.error || '', 'error'], [c.error_en || '', 'gloss'],
  ];
  for (const [text, cls] of cells) {
    const td = document.createElement('td');
    td.textContent = text;
    td.className = cls;
    tr.appendChild(td);
  }
  return tr;
}

function noticeRow(n) {
  const tr = document.createElement('tr');
  tr.className = 'notice';
  const t = document.createElement('td');
  t.className = 'mono';
  t.textContent = fmt(n.at);
  const d = document.createElement('td');
  d.colSpan = 6;
  d.textContent = n.text;
  tr.append(t, d);
  return tr;
}

function addRow(tr) {
  const body = $('calls').tBodies[0];
  body.insertBefore(tr, body.firstChild);
  while (body.rows.length > keptCalls) body.deleteRow(body.rows.length - 1);
}

function outcomeText(c) {
  return c.result + ' ' + (c.result_name || '') + ': ' + c.meaning +
    (c.error ? ' · ' + c.error + (c.error_en ? ' (' + c.error_en + ')' : '') : '');
}

function showController(s) {
  if (s.laser) {
    const on = s.laser.on === true ? 'on' : s.laser.on === false ? 'off' : 'state not set';
    $('laser-state').textContent = on + ('power' in s.laser ? ', power ' + s.laser.power : '');
  }
  if (s.lift) $('lift-state').textContent = String(s.lift.value);
  if (s.mode) $('mode-state').textContent = s.mode.mode;
  if (s.focus) {
    $('focus-outcome').textContent = outcomeText(s.focus) + ' (deadline ' + s.focus.deadline_ms + ' ms)';
    $('focus-outcome').className = s.focus.ok ? 'ok' : 'bad';
    $('focus-code').textContent = s.focus.device_code === null ? '–' : String(s.focus.device_code);
  }
  if (s.result) {
    const rec = fields(s.result.record).map(([name, value]) => name + '=' + value).join(' ');
    $('result-state').textContent = outcomeText(s.result) + (rec ? ' · ' + rec : '');
  }
  if (s.sys_info) {
    const table = $('sys-info');
    table.textContent = '';
    for (const [name, value] of fields(s.sys_info.record)) {
      const tr = table.insertRow();
      const hex = Array.isArray(value) ? value.map((b) => hexDigits(b, 2)).join(' ')
        : '0x' + hexDigits(value, name.startsWith('word') ? 4 : 2);
      for (const text of [name, hex, String(value)]) tr.insertCell().textContent = text;
    }
    $('sys-info-at').textContent = 'read at ' + fmt(s.sys_info.at) + ' s';
  }
}

// A record's fields in the order of their bytes, as the server writes them.
function fields(record) {
  return Object.entries(record || {});
}

// 7 -> "07" (2 digits) or "0007" (4): a byte's or a 16-bit word's hex digits, upper case.
function hexDigits(n, digits) {
  return n.toString(16).toUpperCase().padStart(digits, '0');
}

function showUploads(u) {
  let text = u.ok + ' upload frames read';
  if (u.quiet) text += ', ' + u.quiet + ' reads found nothing';
  if (u.failed) {
    const f = u.last_failure;
    text += ', ' + u.failed + ' unusable (last: ' + f.result + ' ' + f.result_name + ' ' + (f.error || '') +
      (f.error_en ? ' (' + f.error_en + ')' : '') + ')';
  }
  $('uploads').textContent = text;
}

function showPosition(p) {
  $('pos-x').textContent = p.x;
  $('pos-y').textContent = p.y;
  $('pos-z').textContent = p.z;
}

function addFrame(f) {
  frames.push(f);
  if (frames.length > keptFrames) frames.shift();
  drawFramesSoon();
}

let framesPending = false;
function drawFramesSoon() {
  if (framesPending) return;
  framesPending = true;
  requestAnimationFrame(() => {
    framesPending = false;
    drawFrames();
  });
}

function drawFrames() {
  const withUploads = $('show-uploads').checked;
  const pre = $('frames');
  const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = frames
    .filter((f) => withUploads || !/ upload /.test(f.line))
    .map((f) => f.device.padEnd(6) + f.line)
    .join('\n');
  if (atBottom) pre.scrollTop = pre.scrollHeight;
}

// ---- The plot -----------------------------------------------------------------------------

const axes = [
  { key: 'x', color: '#c0392b' },
  { key: 'y', color: '#1e8449' },
  { key: 'z', color: '#2e5fc2' },
];

// The range shown for one axis: its limits with a margin, or (scale "data", or no limits)
// the values seen, with the limits that fall inside it.
function rangeOf(key, points) {
  const lim = setup.limits && setup.limits[key];
  if (lim && $('plot').dataset.scale !== 'data') {
    const lo = Math.max(lim[0], -32768);
    const hi = Math.min(lim[1], 32767);
    if (lo <= hi) {
      const pad = Math.max((hi - lo) * 0.12, 50);
      return [lo - pad, hi + pad, lim];
    }
  }
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of points) {
    lo = Math.min(lo, p[key]);
    hi = Math.max(hi, p[key]);
  }
  if (!isFinite(lo)) [lo, hi] = [-100, 100];
  const pad = Math.max((hi - lo) * 0.15, 10);
  return [lo - pad, hi + pad, lim ? lim.filter((v) => v >= lo - pad && v <= hi + pad) : null];
}

let plotPending = false;
function drawPlotSoon() {
  if (plotPending) return;
  plotPending = true;
  requestAnimationFrame(() => {
    plotPending = false;
    drawPlot();
  });
}

function drawPlot() {
  const canvas = $('plot');
  const g = canvas.getContext('2d');
  const W = canvas.width;
  const H = canvas.height;
  const left = 54;
  const right = 8;
  const strip = H / 3;
  const now = Date.now() / 1000 + clockOffset;
  const first = positions.length ? positions[0].at : now;
  const plotWindow = Math.min(longestWindow, Math.max(shortestWindow, now - first));
  const points = positions.filter((p) => p.at >= now - plotWindow);
  g.clearRect(0, 0, W, H);
  g.font = '11px system-ui, sans-serif';
  g.fillStyle = '#66707c';
  g.fillText('last ' + Math.round(plotWindow) + ' s', W - right - 60, H - 2);
  axes.forEach((a, i) => {
    const top = i * strip + 6;
    const h = strip - 14;
    const [lo, hi, lim] = rangeOf(a.key, points);
    const y = (v) => top + h - ((v - lo) / (hi - lo)) * h;
    const x = (t) => left + ((t - (now - plotWindow)) / plotWindow) * (W - left - right);
    g.strokeStyle = '#e3e6ea';
    g.strokeRect(left, top, W - left - right, h);
    g.fillStyle = a.color;
    g.font = 'bold 12px system-ui, sans-serif';
    g.fillText(a.key.toUpperCase(), left + 6, top + 14);
    g.font = '11px system-ui, sans-serif';
    g.fillStyle = '#66707c';
    if (lim && lim.length) {
      g.setLineDash([5, 4]);
      g.strokeStyle = '#b3261e';
      for (const v of lim) {
        if (v < -32768 || v > 32767) continue; // a bound beyond the 16-bit range never binds
        g.beginPath();
        g.moveTo(left, y(v));
        g.lineTo(W - right, y(v));
        g.stroke();
        g.fillStyle = '#b3261e';
        g.fillText(String(v), 4, y(v) + 4);
      }
      g.setLineDash([]);
    } else {
      g.fillText(String(Math.round(hi)), 4, top + 24);
      g.fillText(String(Math.round(lo)), 4, top + h);
    }
    g.strokeStyle = a.color;
    g.lineWidth = 2;
    g.beginPath();
    points.forEach((p, k) => (k ? g.lineTo(x(p.at), y(p[a.key])) : g.moveTo(x(p.at), y(p[a.key]))));
    g.stroke();
    g.lineWidth = 1;
  });
  const last = points[points.length - 1];
  canvas.dataset.points = String(points.length);
  canvas.dataset.last = last ? [last.x, last.y, last.z].join(',') : '';
}

// ---- The event stream ---------------------------------------------------------------------

function applySnapshot(s) {
  setup = s;
  clockOffset = s.now - Date.now() / 1000;
  const d = [];
  d.push(s.focus ? 'controller on ' + s.focus.port : 'no controller');
  d.push(s.axis ? 'platform on ' + s.axis.port : 'no platform');
  $('devices').textContent = d.join(' · ') + (s.sim ? ' (simulated)' : '');
  $('focus-port').textContent = s.focus ? s.focus.port : 'not in this session';
  $('axis-port').textContent = s.axis ? s.axis.port + ', header 0x' + s.axis.header.toString(16).toUpperCase() : 'not in this session';
  const l = s.limits;
  $('limits').textContent = l
    ? 'software limits: X ' + l.x[0] + '..' + l.x[1] + ', Y ' + l.y[0] + '..' + l.y[1] + ', Z ' + l.z[0] + '..' + l.z[1] + ' (dashed)'
    : 'no software limits';
  $('wire-note').textContent = s.trace
    ? 'decoded by the simulators, as zkdev --trace shows them'
    : 'The frames are seen only with --sim; on real ports run zkdev --trace on the device side.';
  const latest = s.latest || {};
  showArmed(latest.armed ? latest.armed.armed : false);
  if (latest.controller) showController(latest.controller);
  if (latest.uploads) showUploads(latest.uploads);
  positions = s.positions.slice();
  if (positions.length) showPosition(positions[positions.length - 1]);
  const body = $('calls').tBodies[0];
  body.textContent = '';
  const rows = s.calls.map((c) => [c.at, callRow(c)]).concat(s.notices.map((n) => [n.at, noticeRow(n)]));
  rows.sort((a, b) => a[0] - b[0]).forEach(([, tr]) => addRow(tr));
  frames = s.frames.slice();
  drawFrames();
  drawPlot();
}

function showLink(up) {
  $('link').textContent = up ? 'live' : 'disconnected, retrying…';
  $('link').className = 'link ' + (up ? 'up' : 'down');
}

const handlers = {
  snapshot: applySnapshot,
  link: (l) => showLink(l.up),
  call: (c) => addRow(callRow(c)),
  notice: (n) => addRow(noticeRow(n)),
  frame: addFrame,
  armed: (a) => showArmed(a.armed),
  controller: showController,
  uploads: showUploads,
  position: (p) => {
    positions.push(p);
    while (positions.length && positions[0].at < p.at - 60) positions.shift();
    showPosition(p);
    drawPlotSoon();
  },
};

// One stream for all the tabs of this browser, through a shared worker; a browser without
// shared workers gets a stream of its own per tab.
function follow() {
  if (!token) {
    say('this tab holds no session token: open the URL that zkctl panel printed', 'error');
    return;
  }
  if (typeof SharedWorker === 'function') {
    const worker = new SharedWorker('/panel_worker.js', { name: 'zk-panel' });
    worker.port.onmessage = (e) => handlers[e.data.name] && handlers[e.data.name](JSON.parse(e.data.data));
    worker.port.start();
    worker.port.postMessage({ type: 'hello', token });
    return;
  }
  const events = new EventSource('/api/events?token=' + encodeURIComponent(token));
  events.onopen = () => showLink(true);
  events.onerror = () => showLink(false);
  for (const [name, fn] of Object.entries(handlers)) {
    events.addEventListener(name, (e) => fn(JSON.parse(e.data)));
  }
}

// The stream follows once the controls are there: a page that shows "live" has them.
fetch('/api/actions')
  .then((r) => (r.ok ? r.json() : Promise.reject(new Error('status ' + r.status))))
  .then(renderControls)
  .catch((e) => say('the panel did not describe its actions (' + e.message + '): reload the page', 'error'))
  .finally(() => {
    wireActions();
    showArmed(false);
    follow();
  });
// The plot scrolls with time even when nothing new arrives.
setInterval(drawPlotSoon, 500);
