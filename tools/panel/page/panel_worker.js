// One event stream per browser, shared by all its tabs of the panel: a browser keeps only
// six connections to one server, so a stream per tab would lock out the seventh tab and
// the actions of all. Each tab connects here; the worker follows the server's events and
// hands every one on to each tab, after the snapshot that tab started from.
'use strict';

const tabs = new Set();
let source = null;

function post(port, message) {
  try {
    port.postMessage(message);
  } catch {
    tabs.delete(port);
  }
}

// Events (numbered) wait for the tab's snapshot; the state of the link does not.
function toAll(message) {
  for (const tab of tabs) {
    if (message.id === undefined || (tab.ready && message.id > tab.sequence)) post(tab.port, message);
    else if (!tab.ready) tab.queued.push(message);
  }
}

// A tab that joins a running stream starts from the state as the server has it now; the
// events that came meanwhile and that the state does not cover follow it.
async function start(tab, token) {
  try {
    const r = await fetch('/api/state', { headers: { 'X-Panel-Token': token } });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    const snapshot = await r.json();
    tab.sequence = snapshot.sequence;
    post(tab.port, { name: 'snapshot', data: JSON.stringify(snapshot) });
  } catch (e) {
    post(tab.port, { name: 'link', data: JSON.stringify({ up: false, why: String(e.message || e) }) });
  }
  tab.ready = true;
  for (const m of tab.queued.splice(0)) {
    if (m.id > tab.sequence) post(tab.port, m);
  }
}

function follow(token) {
  source = new EventSource('/api/events?token=' + encodeURIComponent(token));
  source.onopen = () => toAll({ name: 'link', data: JSON.stringify({ up: true }) });
  source.onerror = () => toAll({ name: 'link', data: JSON.stringify({ up: false }) });
  source.addEventListener('snapshot', (e) => {
    const snapshot = JSON.parse(e.data);
    for (const tab of tabs) {
      tab.ready = true;
      tab.queued = [];
      tab.sequence = snapshot.sequence;
      post(tab.port, { name: 'snapshot', data: e.data });
    }
  });
  for (const name of ['call', 'notice', 'frame', 'armed', 'controller', 'uploads', 'position']) {
    source.addEventListener(name, (e) => toAll({ name, data: e.data, id: Number(e.lastEventId) }));
  }
}

self.onconnect = (e) => {
  const port = e.ports[0];
  const tab = { port, ready: false, queued: [], sequence: 0 };
  port.onmessage = (m) => {
    if (!m.data || m.data.type !== 'hello') return;
    tabs.add(tab);
    if (source === null) {
      follow(m.data.token); // its first event is the snapshot, for this tab and any that join before it
    } else {
      if (source.readyState === EventSource.OPEN) post(port, { name: 'link', data: JSON.stringify({ up: true }) });
      start(tab, m.data.token);
    }
  };
  port.start();
};
