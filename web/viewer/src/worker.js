// The geometry worker: opens the stream for a list of representations, decodes each batch's
// bytes into typed arrays off the page's thread, and hands them over without copying.
import descriptor from 'vyr-protocol';
import { ViewerApi, createProtocol } from './api.js';
import { decodeRepresentations, transferables } from './geometry.js';

const protocol = createProtocol(descriptor);
let api = null;
const running = new Map();  // load id -> AbortController

self.onmessage = async (event) => {
  const m = event.data;
  if (m.type === 'init') {
    api = new ViewerApi(m.base, protocol);
    api.client.setToken(m.header, m.token);
    return;
  }
  if (m.type === 'cancel-all') {
    for (const c of running.values()) c.abort();
    return;
  }
  if (m.type !== 'load') return;
  const controller = new AbortController();
  running.set(m.id, controller);
  try {
    await api.stream(m.id, m.reps, (objects, bytes) => {
      const t0 = performance.now();
      const decoded = decodeRepresentations(bytes);
      if (decoded.length !== objects.length) {
        throw new Error(`a batch names ${objects.length} representations and holds ${decoded.length}`);
      }
      const reps = objects.map((o, i) => ({ uuid: o.uuid, materials: o.materials, data: decoded[i] }));
      const transfer = decoded.flatMap(transferables);
      self.postMessage({ type: 'batch', id: m.id, generation: m.generation, reps, bytes: bytes.length, decodeMs: performance.now() - t0 }, transfer);
    }, controller.signal);
    self.postMessage({ type: 'done', id: m.id, generation: m.generation });
  } catch (e) {
    self.postMessage({ type: 'error', id: m.id, generation: m.generation, message: String(e && e.message ? e.message : e), code: e && e.code });
  } finally {
    running.delete(m.id);
  }
};
