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
// This page's name in its lease, made once when it loads: a reload, or a copy of the tab,
// is another page and holds a lease of its own.
const pageId = (() => {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
})();
const longestWindow = 30; // seconds shown in the plot, once there are that many
const shortestWindow = 5;
const keptCalls = 200;
const keptFrames = 300;

let setup = {};
let positions = [];
let clockOffset = 0; // server time minus page time, in seconds
let frames = [];
let linkState = { state: 'connecting' };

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
// stream holds one. Actions that wait for a device take at most three more, counted over
// every tab of this browser by named locks, so that two stay free: laser off, power off,
// the armed switch and the renewals of the arming never wait behind a long call, and the
// renewals, one a second from every tab, keep a connection to the panel open for the
// stops. Without the locks (a page not reached on a loopback or https address) the count
// is this tab's own. The stops are the stop bar's buttons and whatever the panel's
// description of its actions says only stops (renderControls).
const stopActions = new Set(['arm', ...[...document.querySelectorAll('[data-stop]')].map((b) => b.dataset.send)]);
const actionPlaces = 3;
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
    applyCall(c, request);
  } else if ('armed' in reply) {
    say(reply.armed ? 'controls armed: moves and the laser are live' : 'controls disarmed', reply.armed ? 'error' : 'ok');
  }
  return reply;
}

// ---- The arming, held by this page --------------------------------------------------------

// The panel keeps the controls armed only while a page renews its lease: every second while
// the tab is in view. A hidden tab tells the panel so once and renews no more: its stop bar
// is out of sight, and browsers slow or stop a hidden tab's timers. The page says at once
// when the lease is lost and why: the panel's reason when it disarmed, else what this
// page saw (no answer to its renewals, the tab hidden).
const renewEvery = 1000;
const renewWait = 2000; // a renewal without an answer by then is given up: it holds no place
const lease = {
  ms: 3000, // the panel's, from its answer
  renewedAt: Date.now(), // the last renewal the panel answered (page time, ms)
  sending: false, // the renewal under way, if any
  toldHidden: false,
  failing: null, // why the renewals do not get through
  lost: null, // {at, why}: the page's words for the last time the arming was lost
  hiddenAt: null,
};
let armed = false;
let armSeq = 0; // counts what changed the switch, so that an older renewal's answer does not undo it
let disarmAskedAt = -Infinity;

function renew() {
  const visible = !document.hidden;
  if (lease.sending || (!visible && lease.toldHidden) || !token) return lease.sending;
  lease.sending = renewal(visible);
  return lease.sending;
}

// Before arming: a renewal the panel has answered within the last renewal's time, so that
// it knows this page when the arm comes.
async function freshLease() {
  if (lease.sending) await lease.sending;
  if (Date.now() - lease.renewedAt > renewEvery || lease.toldHidden) await renew();
}

async function renewal(visible) {
  const seq = armSeq;
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), renewWait);
  try {
    const r = await fetch('/api/lease', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Panel-Token': token },
      body: JSON.stringify({ page: pageId, visible }),
      signal: stop.signal,
    });
    const reply = await r.json().catch(() => ({}));
    if (!r.ok || reply.ok !== true) throw new Error(reply.error ? 'refused: ' + reply.error : 'the panel answered HTTP ' + r.status);
    lease.renewedAt = Date.now();
    lease.failing = null;
    if (!visible) lease.toldHidden = true;
    if (Number.isFinite(reply.lease_ms) && reply.lease_ms > 0) lease.ms = reply.lease_ms;
    if (seq === armSeq && typeof reply.armed === 'boolean' && reply.armed !== armed) {
      showArmed(reply.armed, reply.armed ? null : 'the panel answered the renewal disarmed');
    }
  } catch (e) {
    lease.failing = stop.signal.aborted ? 'no answer within ' + renewWait / 1000 + ' s' : String(e.message || e);
  } finally {
    clearTimeout(timer);
    lease.sending = false;
    showLease();
  }
}

// At page time `ms`, as the clock on the wall reads it.
function clock(ms) {
  return new Date(ms).toLocaleTimeString();
}

function serverClock(at) {
  return clock((Number(at) - clockOffset) * 1000);
}

function showLease() {
  const now = Date.now();
  const el = $('lease');
  // Armed as far as this page knows, but no renewal got through for the lease's time: the
  // panel has disarmed (or will, the moment it reads the page's last renewal as too old).
  if (armed && now - lease.renewedAt >= lease.ms) {
    const why = lease.failing ? 'no renewal got through for ' + lease.ms / 1000 + ' s (' + lease.failing + ')'
      : document.hidden ? 'the tab was hidden' : 'this page did not renew it for ' + Math.round((now - lease.renewedAt) / 1000) + ' s';
    showArmed(false, why, lease.renewedAt + lease.ms);
    return;
  }
  let text = '';
  let kind = '';
  if (lease.lost) {
    text = 'LOST THE ARMING at ' + clock(lease.lost.at) + ': ' + lease.lost.why +
      '. The panel switches off what it switched on; arm again to go on.';
    kind = 'lost';
  } else if (lease.hiddenAt !== null) {
    text = 'This tab was hidden at ' + clock(lease.hiddenAt) + ': a hidden tab does not keep the controls armed.';
    kind = 'note';
  }
  if (lease.failing) {
    text = (text ? text + ' ' : '') + 'The arming is not renewed since ' + clock(lease.renewedAt) + ': ' + lease.failing +
      (armed ? '; the panel disarms ' + lease.ms / 1000 + ' s after the last renewal.' : '.');
    kind = 'lost';
  }
  if (el.textContent !== text) el.textContent = text;
  el.className = 'lease ' + kind;
}

document.addEventListener('visibilitychange', () => {
  if (document.hidden) {
    lease.hiddenAt = Date.now();
    if (armed) showArmed(false, 'the tab was hidden: a hidden tab does not keep the controls armed');
  }
  lease.toldHidden = false;
  renew();
  showLease();
});

// ---- The controls -------------------------------------------------------------------------

// The panel describes its actions (GET /api/actions): their names, devices, effects, the
// arming rule, what cannot be undone, what a successful call means for the state shown,
// and each argument's member, type, range and first value. The controls are made from that.

// The groups of a section in their order, by what the calls do.
const groups = [['switches off', 'Switching off'], ['emits', 'Laser'], ['moves', 'Moves and modes'],
  ['configures', 'Settings'], ['reads', 'Reading']];
const paramRange = { min: 0, max: 65535, fallback: 0 };
const actions = new Map(); // name -> its description
const actionOfCall = new Map(); // library call -> action, where the description names its calls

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

const given = (v) => v !== null && v !== undefined;

// Where a field starts: the value the panel suggests, else what the call takes when the
// argument is left out, else the bottom of its range (0 where the range holds it).
function input(name, range, size) {
  const start = given(range.first) ? range.first : given(range.fallback) ? range.fallback
    : Math.min(Math.max(0, range.min), range.max);
  return make('input', { name, value: String(start), size, title: range.min + ' to ' + range.max });
}

// What an action starts that cannot be undone, in the panel's words; null when nothing.
function cannotUndo(a) {
  return a && typeof a.cannot_undo === 'string' && a.cannot_undo.trim() ? a.cannot_undo.trim() : null;
}

function titleOf(a) {
  const base = a.needs_arming ? 'sent only while the controls are armed' : a.only_stops
    ? 'never needs arming and never waits behind another call' : 'only reads';
  const undo = cannotUndo(a);
  return undo ? base + '. Cannot be undone: ' + undo : base;
}

function button(a, submit) {
  const b = make('button', {
    type: submit ? 'submit' : 'button',
    className: a.only_stops ? 'safe' : a.needs_arming ? 'gated' : '',
    textContent: words(a.name),
    title: titleOf(a),
  });
  if (!submit) b.dataset.send = a.name;
  if (cannotUndo(a)) b.dataset.cannotUndo = '';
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
    line.append(make('label', {}, x.member.replace(/_/g, ' ') + ' ', input(x.member, x, x.max > 255 ? 6 : 4)), ' ');
  }
  line.append(button(a, true));
  const form = make('form', { className: motions.length ? 'xyz' : 'row' }, line);
  form.dataset.action = a.name;
  if (motions.length) {
    const head = make('tr', {}, ...['', 'position', 'param1', 'param2'].map((t) => make('th', { textContent: t })));
    const rows = motions.map((m) => make('tr', {}, make('th', { textContent: m.member.toUpperCase() }),
      make('td', {}, input(m.member + '.position', { min: m.min, max: m.max, first: m.first, fallback: 0 }, 7)),
      make('td', {}, input(m.member + '.param1', paramRange, 5)),
      make('td', {}, input(m.member + '.param2', paramRange, 5))));
    form.append(make('table', {}, head, ...rows));
  }
  return form;
}

function renderControls(list) {
  for (const a of list) {
    actions.set(a.name, a);
    if (a.only_stops) stopActions.add(a.name);
    for (const call of Array.isArray(a.calls) ? a.calls : []) actionOfCall.set(call, a.name);
  }
  // The stop bar holds the stops; one the bar does not have yet joins it.
  const bar = $('stopbar').querySelector('.stops');
  for (const a of list.filter((x) => x.only_stops)) {
    let b = bar.querySelector('[data-send="' + a.name + '"]');
    if (!b) b = bar.appendChild(make('button', { type: 'button', className: 'stop', textContent: words(a.name) }, ''));
    b.dataset.send = a.name;
    b.dataset.stop = '';
    const undo = cannotUndo(a);
    if (undo) b.title += ' Cannot be undone: ' + undo;
  }
  for (const device of ['axis', 'focus']) {
    const place = $(device + '-controls');
    const mine = list.filter((a) => a.device === device && !a.only_stops);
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

// An action that starts what cannot be undone is asked for once more, in a line under its
// control that says what; a stop never is.
function confirmed(name, after, go) {
  const a = actions.get(name);
  const undo = cannotUndo(a);
  if (!undo || stopActions.has(name)) return go();
  const old = after.nextElementSibling;
  if (old && old.classList.contains('confirm')) old.remove();
  const yes = make('button', { type: 'button', textContent: 'Send ' + words(name).toLowerCase() });
  const no = make('button', { type: 'button', textContent: 'Cancel' });
  const line = make('div', { className: 'confirm', role: 'alert' },
    make('span', { textContent: words(name) + ' cannot be undone: ' + undo + '.' }), yes, no);
  line.dataset.confirm = name;
  yes.addEventListener('click', () => {
    line.remove();
    go();
  });
  no.addEventListener('click', () => line.remove());
  after.after(line);
  yes.focus();
  return null;
}

function sendStop(name, how) {
  for (const line of document.querySelectorAll('.confirm')) line.remove(); // a stop calls off what was about to go
  if (how) say(how + ': ' + words(name).toLowerCase() + ' sent', 'ok');
  return send({ action: name });
}

function wireActions() {
  for (const form of document.querySelectorAll('form[data-action]')) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      confirmed(form.dataset.action, form, () => send(formRequest(form)));
    });
  }
  for (const b of document.querySelectorAll('button[data-send]')) {
    b.addEventListener('click', () => {
      const name = b.dataset.send;
      if (stopActions.has(name)) return sendStop(name);
      return confirmed(name, b.parentElement, () => send({ action: name }));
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
    armSeq += 1;
    if (want) {
      lease.lost = null;
      lease.hiddenAt = null;
    } else {
      disarmAskedAt = Date.now();
    }
    if (want) await freshLease();
    const reply = await send(want ? { action: 'arm', armed: true, page: pageId } : { action: 'arm', armed: false });
    armSeq += 1;
    showArmed(reply && reply.ok ? reply.armed : !want);
  });
  // Esc sends laser off whatever has the focus; what Esc does there besides is left to it.
  window.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !e.repeat) sendStop('laser_off', 'Esc');
  }, true);
  $('show-uploads').addEventListener('change', drawFrames);
  $('plot-scale').addEventListener('change', (e) => {
    $('plot').dataset.scale = e.target.value;
    drawPlot();
  });
}

// ---- Showing ------------------------------------------------------------------------------

// The switch as the panel last said it; a fall from armed that this tab did not ask for is
// a lost arming, said in words with its time and reason.
function showArmed(on, why, atMs) {
  const was = armed;
  armed = on;
  $('armed').checked = on;
  $('armed').parentElement.classList.toggle('on', on);
  document.body.classList.toggle('disarmed', !on);
  if (was && !on && Date.now() - disarmAskedAt > 5000) {
    lease.lost = { at: atMs ?? Date.now(), why: why || 'the panel disarmed' };
  }
  if (on) lease.lost = null;
  showLease();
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

// ---- The controller's state ---------------------------------------------------------------

// The state shown, by name ("laser", "laser power", "lift", "mode", "external trigger",
// what is left on), each value with the server's time it was set at: an older report never
// replaces a newer one, whichever way it came.
const shown = new Map();
let switchedOn = false; // the panel started what may emit (the laser, a mode) and may still be on
let leftOn = []; // what, in the panel's words ("the laser", "continuous focus")

function setState(name, value, at) {
  if (!given(value)) return;
  const old = shown.get(name);
  if (old && given(old.at) && given(at) && at < old.at) return;
  shown.set(name, { value: name === 'laser' && typeof value === 'boolean' ? (value ? 'on' : 'off') : value, at });
}

// A state no longer known (the power after a power off), unless a newer report set it.
function forget(name, at) {
  const old = shown.get(name);
  if (old && !(given(old.at) && given(at) && at < old.at)) shown.delete(name);
}

// What a successful call means for the state, from its action's `on_success` (null: no
// change): the laser on or off, the power and the lift taken from the call's argument that
// the member names, the power no longer known, the mode it leaves, the trigger armed or not.
// The action is found by the call it made (the description lists each action's calls).
function applyCall(c, request) {
  if (!c || !c.ok) return;
  const a = actions.get(actionOfCall.get(c.call) || (request && request.action));
  const s = a && a.on_success;
  if (!s || typeof s !== 'object') return;
  const args = a.args || [];
  const argument = (member) => {
    if (request && member in request) return request[member];
    const i = args.findIndex((x) => x.member === member);
    return i >= 0 && Array.isArray(c.args) && i < c.args.length ? valueOf(c.args[i]) : undefined;
  };
  if (typeof s.laser === 'boolean') setState('laser', s.laser, c.at);
  if (given(s.power)) setState('laser power', argument(s.power), c.at);
  else if (s.power_unknown) forget('laser power', c.at);
  if (given(s.lift)) setState('lift', argument(s.lift), c.at);
  if (given(s.mode)) setState('mode', s.mode, c.at);
  if (typeof s.trigger === 'boolean') setState('external trigger', s.trigger ? 'armed' : 'not armed', c.at);
  showState();
}

// The server's account of the controller, as its `controller` event and snapshot hold it.
function showController(s) {
  if (s.laser) {
    if (typeof s.laser.on === 'boolean') setState('laser', s.laser.on, s.laser.at);
    if ('power' in s.laser) setState('laser power', s.laser.power, s.laser.at);
    else forget('laser power', s.laser.at);
  }
  if (s.lift) setState('lift', s.lift.value, s.lift.at);
  if (s.mode) setState('mode', s.mode.mode, s.mode.at);
  if (s.trigger) setState('external trigger', s.trigger.armed ? 'armed' : 'not armed', s.trigger.at);
  if ('may_emit' in s) switchedOn = s.may_emit === true;
  else if ('switched_on' in s) switchedOn = s.switched_on === true;
  if (Array.isArray(s.left_on)) {
    leftOn = s.left_on;
    setState('switched on, not undone yet', leftOn.length ? leftOn.join(', ') : 'nothing');
  }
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
  showState();
}

// The laser in the stop bar: words and a shape for each state, so that it reads from
// across the room and without colour.
const laserLooks = {
  on: { word: 'LASER ON', shape: 'triangle', glyph: '!' },
  maybe: { word: 'LASER MAY BE ON', shape: 'triangle', glyph: '!' },
  off: { word: 'laser off', shape: 'circle', glyph: '' },
  unknown: { word: 'laser: not known', shape: 'square', glyph: '?' },
};

function showState() {
  const laser = shown.get('laser');
  const power = shown.get('laser power');
  const kind = laser && laser.value === 'on' ? 'on' : switchedOn ? 'maybe' : laser && laser.value === 'off' ? 'off' : 'unknown';
  const look = laserLooks[kind];
  const box = $('laser-indicator');
  box.className = 'laser ' + kind + (linkState.state === 'live' ? '' : ' stale');
  box.dataset.shape = look.shape;
  box.querySelector('.glyph').textContent = look.glyph;
  $('laser-word').textContent = look.word;
  const detail = {
    on: (power ? 'power ' + power.value + ', ' : '') + 'since ' + (laser && given(laser.at) ? serverClock(laser.at) : '?'),
    maybe: 'the panel started what may emit' + (leftOn.length ? ' (' + leftOn.join(', ') + ')' : '') +
      ' and has no acknowledgement it stopped: laser off or power off',
    off: laser && given(laser.at) ? 'since ' + serverClock(laser.at) : '',
    unknown: 'not set from this panel',
  }[kind];
  $('laser-detail').textContent = detail + (linkState.state === 'live' ? '' : ' · last known: the link is ' + linkState.state);
  $('laser-state').textContent = laser ? laser.value + (laser.value === 'on' && power ? ', power ' + power.value : '')
    : 'not set from this panel';
  // Every other state in a row of its own, in the order they first came.
  const list = $('controller-state');
  for (const [name, { value }] of shown) {
    if (name === 'laser' || name === 'laser power') continue;
    let dd = list.querySelector('dd[data-state="' + CSS.escape(name) + '"]');
    if (!dd) {
      dd = make('dd');
      dd.dataset.state = name;
      $('focus-outcome-label').before(make('dt', { textContent: name }), dd);
    }
    dd.textContent = String(value);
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
  if (latest.armed) showArmedEvent(latest.armed);
  else showArmed(false);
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

// The panel's word on the switch: a disarm carries its reason, which replaces the page's
// own guess at why the arming was lost.
function showArmedEvent(a) {
  const at = given(a.at) ? (a.at - clockOffset) * 1000 : undefined;
  const hadLost = lease.lost !== null;
  showArmed(a.armed === true, a.why, at);
  if (!a.armed && hadLost && a.why && Date.now() - disarmAskedAt > 5000) lease.lost = { at: at ?? lease.lost.at, why: a.why };
  showLease();
}

// The link in words: "connecting…" only while the first answer may still come; a stream
// that cannot be made, or that brings nothing (not even the panel's keep-alive), says so
// at once, with what to do.
function showLink(l) {
  linkState = l;
  const text = {
    live: 'live',
    connecting: 'connecting…',
    stalled: 'STALLED: nothing from the panel for ' + (l.quiet_s || 3) + ' s; what is shown may be old',
    down: (l.ever ? 'link lost' : 'cannot connect') + (l.why ? ' (' + l.why + ')' : '') +
      ': is zkctl panel still running on this address? Start it again and open the URL it prints; retrying every second',
  }[l.state] || l.state;
  $('link').textContent = text;
  $('link').className = 'link ' + (l.state === 'live' ? 'up' : l.state === 'stalled' ? 'stalled' : 'down');
  showState();
}

const handlers = {
  snapshot: applySnapshot,
  link: showLink,
  call: (c) => {
    addRow(callRow(c));
    applyCall(c);
  },
  notice: (n) => addRow(noticeRow(n)),
  frame: addFrame,
  armed: showArmedEvent,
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
// shared workers runs the same script as a worker of this tab's own.
function follow() {
  if (!token) {
    say('this tab holds no session token: open the URL that zkctl panel printed', 'error');
    return;
  }
  const onmessage = (e) => handlers[e.data.name] && handlers[e.data.name](JSON.parse(e.data.data));
  if (typeof SharedWorker === 'function') {
    const worker = new SharedWorker('/panel_worker.js', { name: 'zk-panel' });
    worker.port.onmessage = onmessage;
    worker.port.start();
    worker.port.postMessage({ type: 'hello', token });
    return;
  }
  const worker = new Worker('/panel_worker.js', { name: 'zk-panel' });
  worker.onmessage = onmessage;
  worker.postMessage({ type: 'hello', token });
}

// The stream follows once the controls are there: a page that shows "live" has them. The
// stop bar and the arming work from the start, whatever the description does.
showState();
renew();
setInterval(renew, renewEvery);
setInterval(showLease, 250);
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
