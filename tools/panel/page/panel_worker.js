// One event stream per browser, shared by all its tabs of the panel: a browser keeps only
// six connections to one server, so a stream per tab would lock out the seventh tab and
// the actions of all. Each tab connects here; the worker follows the server's events and
// hands every one on to each tab, after the snapshot that tab started from. Where shared
// workers are missing the page runs this as a worker of its own, for itself alone.
//
// The stream is read with fetch rather than EventSource, so that the server's keep-alive
// comments (one a second) are seen: a stream that brings nothing for stallAfter is shown
// stalled at once, and one that brings nothing for dropAfter is dropped and made again.
'use strict';

const stallAfter = 3000; // ms without a byte: the link shows stalled
const dropAfter = 8000; // ms without a byte: the stream is given up and made again
const retryAfter = 1000; // ms between attempts to connect
const tabs = new Set();
let token = null;
let lastByte = 0;
// The link as the tabs are told it: state "connecting", "live", "stalled" or "down".
let link = { state: 'connecting' };

function post(tab, message) {
  try {
    tab.port.postMessage(message);
  } catch {
    tabs.delete(tab);
  }
}

// Events (numbered) wait for the tab's snapshot; the state of the link does not.
function toAll(message) {
  for (const tab of tabs) {
    if (message.id === undefined || (tab.ready && message.id > tab.sequence)) post(tab, message);
    else if (!tab.ready) tab.queued.push(message);
  }
}

function setLink(next) {
  if (next.state === link.state && next.why === link.why && next.quiet_s === link.quiet_s) return;
  link = next;
  toAll({ name: 'link', data: JSON.stringify(link) });
}

// A tab that joins a running stream starts from the state as the server has it now; the
// events that came meanwhile and that the state does not cover follow it.
async function start(tab) {
  try {
    const r = await fetch('/api/state', { headers: { 'X-Panel-Token': token } });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    const snapshot = await r.json();
    tab.sequence = snapshot.sequence;
    post(tab, { name: 'snapshot', data: JSON.stringify(snapshot) });
  } catch (e) {
    post(tab, { name: 'link', data: JSON.stringify({ state: 'down', why: String(e.message || e) }) });
  }
  tab.ready = true;
  for (const m of tab.queued.splice(0)) {
    if (m.id > tab.sequence) post(tab, m);
  }
}

// The server's events, one at a time: a snapshot starts every tab afresh.
function dispatch(name, data, id) {
  if (name === 'snapshot') {
    const snapshot = JSON.parse(data);
    for (const tab of tabs) {
      tab.ready = true;
      tab.queued = [];
      tab.sequence = snapshot.sequence;
      post(tab, { name, data });
    }
  } else {
    toAll({ name, data, id: Number(id) });
  }
}

// Reads one stream to its end, as an event-stream parser does: "event", "data" and "id"
// lines, an empty line ending each event, lines from ":" on comments.
async function readStream(body) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let rest = '';
  let name = '';
  let data = [];
  let id = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    lastByte = Date.now();
    if (link.state !== 'live') setLink({ state: 'live' });
    rest += value;
    const lines = rest.split(/\r\n|\r|\n/);
    rest = lines.pop();
    for (const line of lines) {
      if (line === '') {
        if (data.length) dispatch(name || 'message', data.join('\n'), id);
        name = '';
        data = [];
        continue;
      }
      if (line[0] === ':') continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const text = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') name = text;
      else if (field === 'data') data.push(text);
      else if (field === 'id') id = text;
    }
  }
}

let current = null; // the stream's AbortController while one is being made or read

async function follow() {
  let ever = false;
  for (;;) {
    current = new AbortController();
    const attempt = Date.now();
    lastByte = attempt;
    setLink({ state: 'connecting', ever });
    let why = 'the stream ended';
    try {
      const r = await fetch('/api/events?token=' + encodeURIComponent(token),
        { headers: { Accept: 'text/event-stream' }, cache: 'no-store', signal: current.signal });
      if (!r.ok) throw new Error('the panel answered HTTP ' + r.status);
      ever = true;
      lastByte = Date.now();
      setLink({ state: 'live' });
      await readStream(r.body);
    } catch (e) {
      why = current.signal.aborted ? current.signal.reason : String(e.message || e);
    }
    setLink({ state: 'down', why, ever });
    await new Promise((r) => setTimeout(r, Math.max(0, retryAfter - (Date.now() - attempt))));
  }
}

// The watch on the stream: quiet for stallAfter shows stalled (or, while connecting, that
// the panel does not answer), quiet for dropAfter gives it up.
setInterval(() => {
  if (token === null || current === null) return;
  const quiet = Date.now() - lastByte;
  if (quiet >= dropAfter && !current.signal.aborted) {
    current.abort('nothing from the panel for ' + Math.round(quiet / 1000) + ' s');
  } else if (quiet >= stallAfter && (link.state === 'live' || link.state === 'stalled')) {
    setLink({ state: 'stalled', quiet_s: Math.floor(quiet / 1000) });
  } else if (quiet >= stallAfter && link.state === 'connecting') {
    setLink({ state: 'down', why: 'no answer from the panel for ' + Math.floor(quiet / 1000) + ' s', ever: link.ever });
  }
}, 250);

function join(port) {
  const tab = { port, ready: false, queued: [], sequence: 0 };
  port.onmessage = (m) => {
    if (!m.data || m.data.type !== 'hello') return;
    tabs.add(tab);
    post(tab, { name: 'link', data: JSON.stringify(link) });
    if (token === null) {
      token = m.data.token;
      follow(); // its first event is the snapshot, for this tab and any that join before it
    } else {
      start(tab);
    }
  };
  if (port.start) port.start();
}

if (typeof SharedWorkerGlobalScope === 'function' && self instanceof SharedWorkerGlobalScope) {
  self.onconnect = (e) => join(e.ports[0]);
} else {
  join(self);
}
