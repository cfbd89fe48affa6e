// The geometry worker: opens the stream for a list of representations, decodes each batch's
// bytes into typed arrays off the page's thread, and hands them over without copying.
//
// The first worker also starts the page: it is created by a small script at the top of the
// page, before the page's own script has loaded, and reads the settings, connects, opens the
// workspace, reads the structure of its models and asks for their geometry (half of it
// through the second worker, reached through a port), while the page's script loads and makes
// its WebGL context. The page takes the results from its messages.
import descriptor from 'vyr-protocol';
import { ViewerApi, createProtocol, rpcBase } from './api.js';
import { decodeRepresentations, transferables } from './geometry.js';
import { START_NAME, WorkerMessage as Msg } from './messages.js';
import { openWorkspaceModels, representationsOf } from './opening.js';

const protocol = createProtocol(descriptor);
let api = null;
const running = new Map();  // load id -> AbortController
// The generation of the page's loads that the boot's own loads belong to.
const BOOT_GENERATION = 1;
// Moments of the start, in the page's clock (its time origin differs from the worker's).
const times = {};
const mark = (name) => {
  times[name] = performance.timeOrigin + performance.now();
};
mark('worker-script');

function useConnection(m) {
  api = new ViewerApi(m.base, protocol);
  api.client.setToken(m.header, m.token);
}

async function load(m) {
  const controller = new AbortController();
  running.set(m.id, controller);
  try {
    if (m.id === 'boot-1') mark('stream-asked');
    await api.stream(m.id, m.reps, (objects, bytes) => {
      const t0 = performance.now();
      if (m.id === 'boot-1' && !times['first-build']) mark('first-build');
      const decoded = decodeRepresentations(bytes);
      if (decoded.length !== objects.length) {
        throw new Error(`a batch names ${objects.length} representations and holds ${decoded.length}`);
      }
      if (m.id === 'boot-1' && !times.decoded) mark('decoded');
      const reps = objects.map((o, i) => ({ uuid: o.uuid, materials: o.materials, data: decoded[i] }));
      const transfer = decoded.flatMap(transferables);
      self.postMessage({ type: Msg.Batch, id: m.id, generation: m.generation, reps, bytes: bytes.length, decodeMs: performance.now() - t0,
        times: m.id === 'boot-1' ? times : undefined }, transfer);
    }, controller.signal);
    self.postMessage({ type: Msg.Done, id: m.id, generation: m.generation });
  } catch (e) {
    self.postMessage({ type: Msg.Error, id: m.id, generation: m.generation, message: String(e && e.message ? e.message : e), code: e && e.code });
  } finally {
    running.delete(m.id);
  }
}

// The port to the second worker, handed over by the page.
let peerReady = null;
let peerPort = null;
const peer = new Promise((resolve) => {
  peerReady = (port) => {
    peerPort = port;
    resolve(port);
  };
});

// The REST API's token the page's first lines found (or null), for a service that asks for one.
let tokenGiven = null;
const apiToken = new Promise((resolve) => {
  tokenGiven = resolve;
});

// The page's settings; asked for again with the token when the service wants one.
async function settingsOf() {
  let res = await fetch('config.json', { cache: 'no-store' });
  if (res.status === 401) {
    const token = await apiToken;
    if (token) res = await fetch('config.json', { cache: 'no-store', headers: { authorization: `Bearer ${token}` } });
  }
  if (!res.ok) throw new Error(`the settings answered ${res.status}`);
  return res.json();
}

// Starts the page's workspace (`workspace`, or the first demonstration workspace).
async function boot(workspace) {
  mark('boot');
  try {
    const settings = await settingsOf();
    mark('settings');
    const connection = { base: rpcBase(settings.rpc, self.location.hostname) };
    api = new ViewerApi(connection.base, protocol);
    await api.connect();
    mark('connected');
    Object.assign(connection, { header: api.authHeader, token: api.token });
    peer.then((port) => port.postMessage({ type: Msg.Init, ...connection }));
    self.postMessage({ type: Msg.Connected, settings, ...connection });
    const wanted = workspace || (settings.demoWorkspaces || [])[0] || '';
    if (!wanted) {
      self.postMessage({ type: Msg.Booted });
      return;
    }
    const { init, structures } = await openWorkspaceModels(api, wanted);
    mark('structure');
    const reps = representationsOf(structures);
    const half = Math.ceil(reps.length / 2);
    const loads = [
      { id: 'boot-1', reps: reps.slice(0, half), generation: BOOT_GENERATION },
      { id: 'boot-2', reps: reps.slice(half), generation: BOOT_GENERATION },
    ].filter((l) => l.reps.length);
    self.postMessage({ type: Msg.Booted, init, structures, loads });
    // The port comes with the page's first message, which waits for the page's script: until
    // then this worker streams both halves itself.
    if (loads[0]) load(loads[0]);
    if (loads[1]) {
      if (peerPort) peerPort.postMessage({ type: Msg.Load, ...loads[1] });
      else load(loads[1]);
    }
  } catch (e) {
    self.postMessage({ type: Msg.Booted, failed: String(e && e.message ? e.message : e) });
  }
}

function onMessage(m) {
  if (m.type === Msg.Init) useConnection(m);
  else if (m.type === Msg.Peer) peerReady(m.port);
  else if (m.type === Msg.ApiToken) tokenGiven(m.token);
  else if (m.type === Msg.FromPeer) m.port.onmessage = (e) => onMessage(e.data);
  else if (m.type === Msg.CancelAll) for (const c of running.values()) c.abort();
  else if (m.type === Msg.Load) load(m);
}

self.onmessage = (event) => onMessage(event.data);
// The page names the first worker "start <workspace uuid or nothing>": it starts at once,
// without waiting for a message (the page's messages reach a new worker only once the page's
// thread is free, after its script has run).
if (self.name.startsWith(START_NAME)) boot(self.name.slice(START_NAME.length).trim());
