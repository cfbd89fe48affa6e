// One viewer: connects to the RPC port over gRPC-web, follows one workspace with Sync, reads
// model structures, streams geometry through workers and draws it; the service's REST API
// uploads files, appends and removes models and names the nodes. The <vyr-viewer> element
// (element.js) makes one inside its shadow root; the page at /viewer/ is one such element.
import descriptor from 'vyr-protocol';
import { ViewerApi, createProtocol, rpcBase } from './api.js';
import { GrpcCode } from './grpcweb.js';
import { Matrix4, Vector3, ViewerScene, matrixOf } from './scene.js';
import { Rest } from './rest.js';
import { ApiToken, tokenField } from './token.js';
import { ModelTree } from './tree.js';
import { installTools } from './tools/index.js';
import { viewFromFragment, viewToFragment } from './viewlink.js';
import { WorkerMessage as Msg } from './messages.js';
import { openWorkspaceModels } from './opening.js';

const STREAM_WORKERS = 2;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const protocol = createProtocol(descriptor);

// ui: {root (the shadow root holding the viewer's elements), host (the element), $ (an element
// by id)}. options: {service (the service's origin), workspace (to open; else a demonstration
// or a new one), token (the REST API's token; else asked for), link (follow the page's address:
// its workspace, its view and a share link of it), boot (workers the page started early),
// newWorker() (a geometry worker)}. Answers the viewer's handle.
export function createViewer(ui, options) {
  const { $ } = ui;
  const data = ui.host.dataset;
  const address = options.link ? new URLSearchParams(location.search) : null;
  const wantedWorkspace = () => (address ? address.get('workspace') : options.workspace) || '';

  const closed = new AbortController();
  const state = {
    workspace: '',
    isDemo: false,
    linkedView: options.link ? viewFromFragment(location.hash) : null,  // applied once the linked workspace is drawn
    models: new Map(),        // model uuid -> {uuid, url, nodes: Map, root, instances}
    requestedReps: new Set(), // representations asked for and not yet arrived
    materialsAsked: new Set(),
    total: 0,
    received: 0,
    bytes: 0,
    firstGeometryMs: null,
    lastGeometryMs: null,
    streamsOpen: 0,
    selection: null,
    generation: 0,
  };

  performance.mark('vyr-script');
  const rest = new Rest(options.service, new ApiToken(tokenField($('token-form'), data), options.token ? fixedToken(options.token) : undefined));
  let api = null;
  // The workers the page's first lines started (the first of them connecting and asking for the
  // workspace's geometry); their messages so far wait in the inbox.
  const early = options.boot && options.boot.workers.length === STREAM_WORKERS ? options.boot : null;
  const workers = early ? early.workers : Array.from({ length: STREAM_WORKERS }, () => options.newWorker());
  let bootDone = null;
  const booted = early ? new Promise((resolve) => { bootDone = resolve; }) : Promise.resolve({ failed: 'no early start' });
  const view = new ViewerScene($('view'));
  performance.mark('vyr-scene');
  let warmed = false;

  // The first frame waits for the shaders' compilation, which overlaps the wait for the first
  // batch; after the messages that arrived while the script loaded.
  function warm() {
    if (warmed) return;
    warmed = true;
    try {
      view.warmUp();
    } catch (e) {
      console.warn('shader warm-up', e);
    }
    view.release();
  }
  setTimeout(warm, 0);
  const tree = new ModelTree($('tree'), {
    select: (model, node) => selectNode(model, node, 'tree'),
    visibility: (model, node, visible) => setNodeVisible(model, node, visible),
    remove: (model) => removeModel(model),
    menu: (model, node, x, y) => tools.nodeMenu(model, node, x, y),
  });
  const tools = installTools({
    ui, theme: options.theme || '', view, stage: $('stage'), state, tree, select: selectNode, setVisible: setNodeVisible, isolate: isolateSelection, showAll,
    instancesOf: (model, node) => subtreeInstances(state.models.get(model), node),
  });
  let loadId = 0;

  // ---- status line and progress

  function ms(v) {
    return v === null ? '–' : `${Math.round(v)} ms`;
  }

  // 31628 -> "31,628" (the browser's number formatting costs a noticeable time on first use).
  function count(n) {
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  function showStats() {
    const s = view.stats;
    $('stat-parts').textContent = count(s.instances);
    $('stat-triangles').textContent = count(s.triangles);
    $('stat-first').textContent = ms(state.firstGeometryMs);
    $('stat-last').textContent = ms(state.lastGeometryMs);
    $('stat-models').textContent = String(state.models.size);
    const share = state.total ? state.received / state.total : 1;
    $('progress').style.width = `${(share * 100).toFixed(1)}%`;
    $('progress-bar').classList.toggle('done', state.received >= state.total && state.streamsOpen === 0);
    $('progress-label').textContent = state.total && state.received < state.total
      ? `geometry ${state.received} / ${state.total} (${(state.bytes / 1048576).toFixed(1)} MB)` : '';
    const stats = data;
    stats.parts = String(s.instances);
    stats.triangles = String(s.triangles);
    stats.drawnTriangles = String(s.drawnTriangles);
    const loading = state.received < state.total || state.streamsOpen > 0;
    stats.loading = String(loading);
    view.setLoading(loading);
  }

  view.onRender = () => {
    if (state.firstGeometryMs === null && view.stats.triangles > 0 && view.stats.drawnTriangles > 0) {
      state.firstGeometryMs = performance.now();
    }
    if (state.total && state.received >= state.total && state.streamsOpen === 0 && state.lastGeometryMs === null) {
      state.lastGeometryMs = performance.now();
    }
    showStats();
  };

  function setMessage(text, kind = '') {
    const el = $('message');
    el.textContent = text;
    el.className = kind;
    el.hidden = !text;
  }

  // ---- geometry streaming

  // Hands the connection's token to the workers (again after a reconnection).
  function startWorkers() {
    for (const w of workers) w.postMessage({ type: Msg.Init, base: api.base, header: api.authHeader, token: api.token });
  }

  function onWorkerMessage(m) {
    if (m.type === Msg.Connected) {
      api = new ViewerApi(m.base, protocol);
      api.adopt(m.header, m.token);
      performance.mark('vyr-connected');
      return;
    }
    if (m.type === Msg.Booted) {
      performance.mark('vyr-booted');
      // At once, before the batches of its loads that may wait behind this message.
      bootDone(m.init ? { ...m, opened: openWorkspace(m.init.workspace, m) } : m);
      return;
    }
    if (m.generation !== undefined && m.generation !== state.generation) return;
    if (m.type === Msg.Batch) {
      if (!state.received) performance.mark('vyr-first-batch');
      // How the first worker's start went, in the page's clock.
      if (m.times) state.startTimes = Object.fromEntries(Object.entries(m.times).map(([k, t]) => [k, t - performance.timeOrigin]));
      const wanted = [];
      for (const rep of m.reps) {
        state.requestedReps.delete(rep.uuid);
        view.setGeometry(rep.uuid, rep.materials, rep.data);
        for (const mat of rep.materials) {
          if (!state.materialsAsked.has(mat)) {
            state.materialsAsked.add(mat);
            wanted.push(mat);
          }
        }
      }
      state.received += m.reps.length;
      state.bytes += m.bytes;
      if (wanted.length) api.materials(wanted).then((list) => view.setMaterials(list)).catch((e) => console.warn(e));
      if (!state.fitted && view.stats.instances) {
        state.fitted = true;
        view.fit();
      }
    } else if (m.type === Msg.Done || m.type === Msg.Error) {
      state.streamsOpen--;
      if (m.type === Msg.Error) setMessage(`Geometry stream failed: ${m.message}`, 'error');
      // Whatever the stream did not deliver counts as received, so the bar ends.
      const left = state.pendingByLoad.get(m.id) || [];
      for (const uuid of left) {
        if (state.requestedReps.delete(uuid)) state.received++;
      }
      state.pendingByLoad.delete(m.id);
      if (state.streamsOpen === 0 && !state.refitted) {
        state.refitted = true;
        view.fit();
        applyLinkedView();
      }
    }
    showStats();
    // The first geometry, and the whole once the last stream has ended, are drawn at once.
    if ((m.type === Msg.Batch && state.firstGeometryMs === null) || (m.type !== Msg.Batch && state.streamsOpen === 0)) view.renderNow();
    else view.requestRender();
  }

  state.pendingByLoad = new Map();

  // Asks the workers for the representations not drawn or asked for yet. `asked`: loads the
  // first worker already started ({id, reps}), to be counted only.
  function loadRepresentations(uuids, asked = null) {
    const wanted = uuids.filter((u) => !view.hasGeometry(u) && !state.requestedReps.has(u));
    if (!wanted.length) return;
    for (const u of wanted) state.requestedReps.add(u);
    state.total += wanted.length;
    state.lastGeometryMs = null;
    const per = Math.ceil(wanted.length / workers.length);
    const loads = asked || workers.map((w, i) => ({ id: `load-${++loadId}`, reps: wanted.slice(i * per, (i + 1) * per), worker: w }));
    for (const { id, reps, worker } of loads) {
      if (!reps.length) continue;
      state.pendingByLoad.set(id, reps);
      state.streamsOpen++;
      if (worker) worker.postMessage({ type: Msg.Load, id, reps, generation: state.generation });
    }
    showStats();
  }

  // ---- models

  function walk(model, node, parent, world, instances) {
    const local = node.origin && node.origin.length === 16 ? matrixOf(node.origin) : new Matrix4();
    const here = world.clone().multiply(local);
    const entry = { uuid: node.uuid, parent, children: [], instances: [], hidden: false };
    model.nodes.set(node.uuid, entry);
    for (const rd of node.repDataList || []) {
      const inst = { model: model.uuid, node: node.uuid, rep: rd.representation, matrix: here.clone().multiply(matrixOf(rd.origin)) };
      entry.instances.push(inst);
      instances.push(inst);
    }
    for (const child of node.nodes || []) {
      entry.children.push(child.uuid);
      walk(model, child, node.uuid, here, instances);
    }
    return entry;
  }

  // Every instance at and below a node.
  function subtreeInstances(model, nodeUuid, out = []) {
    const n = model.nodes.get(nodeUuid);
    if (!n) return out;
    out.push(...n.instances);
    for (const c of n.children) subtreeInstances(model, c, out);
    return out;
  }

  async function addModels(uuids) {
    const generation = state.generation;
    const fresh = uuids.filter((u) => !state.models.has(u));
    if (!fresh.length) return;
    const structures = await api.modelStructure(fresh, state.workspace);
    if (generation !== state.generation) return;
    placeModels(structures);
    await refreshWorkspaceInfo();
    showStats();
  }

  // Models from their structures: placements, tree, names, geometry asked for (`asked`: loads a
  // worker already started).
  function placeModels(structures, asked = null) {
    performance.mark('vyr-structure');
    const reps = [];
    for (const s of structures) {
      if (state.models.has(s.uuid) || !s.root) continue;
      const model = { uuid: s.uuid, url: '', nodes: new Map(), root: s.root.uuid, names: new Map(), types: new Map() };
      const instances = [];
      walk(model, s.root, null, new Matrix4(), instances);  // the root has no parent (its uuid may be empty)
      model.instances = instances;
      state.models.set(s.uuid, model);
      if ($('message').textContent === DROP_HINT) setMessage('');
      view.addInstances(instances);
      for (const i of instances) reps.push(i.rep);
      tree.addModel(model);
      nameModel(model);
    }
    loadRepresentations([...new Set(reps)], asked);
  }

  // Node names from the REST API (the whole tree, names and kinds only).
  async function nameModel(model) {
    try {
      const root = await rest.nodes(state.workspace, model.uuid, 100, 'name;type');
      const visit = (n) => {
        if (n.attrs && n.attrs.name !== undefined) model.names.set(n.uuid, String(n.attrs.name));
        if (n.attrs && n.attrs.type !== undefined) model.types.set(n.uuid, String(n.attrs.type));
        for (const c of n.children || []) visit(c);
      };
      visit(root);
      tree.refresh(model);
      // A selection made before the names came (a shared link's) takes its name now.
      if (state.selection && state.selection.model === model.uuid) $('selection-title').textContent = tree.label(model, state.selection.node);
    } catch (e) {
      console.warn('names of', model.uuid, e);
    }
  }

  async function refreshWorkspaceInfo() {
    try {
      const info = await rest.workspace(state.workspace);
      state.isDemo = !!info.isDemo;
      for (const m of info.models || []) {
        const model = state.models.get(m.uuid);
        if (model && model.url !== m.url) {
          model.url = m.url;
          tree.refresh(model);
        }
      }
      tree.setReadOnly(state.isDemo);
      $('workspace').textContent = state.workspace.slice(0, 8) + (state.isDemo ? ' (demonstration)' : '');
      $('workspace').title = state.workspace;
    } catch (e) {
      console.warn('workspace info', e);
    }
  }

  function removeModels(uuids) {
    for (const u of uuids) {
      const model = state.models.get(u);
      if (!model) continue;
      if (state.selection && state.selection.model === u) clearSelection();
      view.removeInstances((i) => i.model === u);
      state.models.delete(u);
      tree.removeModel(u);
    }
    showStats();
  }

  async function removeModel(modelUuid) {
    const model = state.models.get(modelUuid);
    if (!model || !model.url) return;
    const status = await rest.removeModels(state.workspace, [model.url]);
    if (status !== 200) setMessage(`The model could not be removed (${status})`, 'error');
    // The removal itself arrives through Sync, as for every other viewer of the workspace.
  }

  // ---- selection and visibility

  function clearSelection() {
    state.selection = null;
    view.select([]);
    tree.select(null, null);
    $('attributes').replaceChildren();
    $('selection-title').textContent = 'Nothing selected';
    data.selected = '';
  }

  async function selectNode(modelUuid, nodeUuid, from) {
    const model = state.models.get(modelUuid);
    if (!model || !model.nodes.has(nodeUuid)) return clearSelection();
    state.selection = { model: modelUuid, node: nodeUuid };
    view.select(subtreeInstances(model, nodeUuid));
    tree.select(modelUuid, nodeUuid, from !== 'tree');
    const name = tree.label(model, nodeUuid);
    $('selection-title').textContent = name;
    data.selected = nodeUuid;
    data.selectedName = model.names.get(nodeUuid) || '';
    const list = $('attributes');
    list.replaceChildren();
    // The REST API names the root by the model's uuid, and takes only uuids as node names.
    const restNode = nodeUuid === model.root ? modelUuid : nodeUuid;
    if (!UUID.test(restNode)) return;
    try {
      const node = await rest.node(state.workspace, modelUuid, restNode, 0, '');
      if (!state.selection || state.selection.node !== nodeUuid) return;
      const rows = Object.entries(node.attrs || {}).sort(([a], [b]) => a.localeCompare(b));
      for (const [k, v] of rows) {
        const dt = document.createElement('dt');
        dt.textContent = k;
        const dd = document.createElement('dd');
        dd.textContent = typeof v === 'string' ? v : JSON.stringify(v);
        list.append(dt, dd);
      }
      const n = model.nodes.get(nodeUuid);
      const dt = document.createElement('dt');
      dt.textContent = 'placements';
      const dd = document.createElement('dd');
      dd.textContent = String(subtreeInstances(model, nodeUuid).length) + (n.children.length ? ` in ${n.children.length} children` : '');
      list.append(dt, dd);
    } catch (e) {
      console.warn('attributes', e);
    }
  }

  function setNodeVisible(modelUuid, nodeUuid, visible) {
    const model = state.models.get(modelUuid);
    if (!model) return;
    const mark = (u) => {
      const n = model.nodes.get(u);
      if (!n) return;
      n.hidden = !visible;
      n.children.forEach(mark);
    };
    mark(nodeUuid);
    view.setVisible(subtreeInstances(model, nodeUuid), visible);
    tree.refresh(model);
    showStats();
  }

  // Shows the selected node and what is below it, nothing else; the tree's boxes say the same
  // (the selection's ancestors show as partly visible).
  function isolateSelection() {
    if (!state.selection) return;
    const selected = state.models.get(state.selection.model);
    const keep = new Set(subtreeInstances(selected, state.selection.node));
    const shown = new Set();
    const mark = (u) => {
      shown.add(u);
      selected.nodes.get(u)?.children.forEach(mark);
    };
    mark(state.selection.node);
    for (let p = selected.nodes.get(state.selection.node)?.parent; p != null; p = selected.nodes.get(p)?.parent) shown.add(p);
    for (const model of state.models.values()) {
      for (const [u, n] of model.nodes) n.hidden = model !== selected || !shown.has(u);
      const all = model.instances;
      view.setVisible(all.filter((i) => keep.has(i)), true);
      view.setVisible(all.filter((i) => !keep.has(i)), false);
      tree.refresh(model);
    }
    view.fit();
    showStats();
  }

  function showAll() {
    for (const model of state.models.values()) {
      for (const n of model.nodes.values()) n.hidden = false;
      view.setVisible(model.instances, true);
      tree.refresh(model);
    }
    showStats();
  }

  // ---- the view in a share link

  // What a share link carries besides the workspace: hidden nodes are listed by the tops of their
  // hidden subtrees, which is all that setNodeVisible needs.
  function currentView() {
    const cam = view.camera;
    const hidden = [];
    for (const [modelUuid, model] of state.models) {
      for (const [uuid, n] of model.nodes) {
        if (n.hidden && !model.nodes.get(n.parent)?.hidden) hidden.push([modelUuid, uuid]);
      }
    }
    return {
      camera: { position: cam.position.toArray(), target: view.controls.target.toArray(), up: cam.up.toArray(),
        zoom: cam.zoom, height: view.orthoHeight },
      projection: $('projection').value,
      // The plane itself too: its place along the axis depends on what was shown when it was set.
      section: { axis: $('section-axis').value, at: Number($('section-at').value), flip: $('section-flip').checked,
        plane: view.clipPlane ? [...view.clipPlane.normal.toArray(), view.clipPlane.constant] : null },
      hidden,
      selection: state.selection,
    };
  }

  // The page's address, or the service's page, with the workspace and the view.
  function shareLink() {
    const url = options.link ? new URL(location.href) : new URL(`${options.service}/viewer/`);
    url.searchParams.set('workspace', state.workspace);
    url.hash = viewToFragment(currentView());
    return url.href;
  }

  // The linked view, once the linked workspace has all its geometry (and the page's own fit).
  function applyLinkedView() {
    const v = state.linkedView;
    if (!v) return;
    state.linkedView = null;
    if (v.projection === 'orthographic' || v.projection === 'perspective') {
      $('projection').value = v.projection;
      view.setProjection(v.projection === 'orthographic');
    }
    for (const [modelUuid, nodeUuid] of Array.isArray(v.hidden) ? v.hidden : []) setNodeVisible(modelUuid, nodeUuid, false);
    const s = v.section || {};
    const p = s.plane;
    const plane = Array.isArray(p) && p.length === 4 && p.every(Number.isFinite) ? p : null;
    // A section at a face has no axis of its own: its direction is the plane's.
    if (s.axis === 'face' && plane) view.sectionNormal = new Vector3(p[0], p[1], p[2]).multiplyScalar(s.flip ? 1 : -1);
    if (['x', 'y', 'z'].includes(s.axis) || (s.axis === 'face' && plane)) {
      $('section-axis').value = s.axis;
      $('section-at').value = String(Number(s.at) || 0);
      $('section-at').disabled = false;
      $('section-flip').checked = !!s.flip;
      view.setSection(s.axis, Number($('section-at').value) / 100, !!s.flip);
      if (view.clipPlane && plane) view.clipPlane.set(new Vector3(p[0], p[1], p[2]), p[3]);
    }
    const c = v.camera;
    if (c && [c.position, c.target, c.up].every((a) => Array.isArray(a) && a.length === 3 && a.every(Number.isFinite))) {
      view.camera.position.fromArray(c.position);
      view.camera.up.fromArray(c.up);
      view.controls.target.fromArray(c.target);
      if (Number.isFinite(c.zoom) && c.zoom > 0) view.camera.zoom = c.zoom;
      if (Number.isFinite(c.height) && c.height > 0) view.orthoHeight = c.height;
      view.resize();
      view.controls.update();
    }
    if (v.selection && v.selection.model && v.selection.node) selectNode(v.selection.model, v.selection.node, 'link');
    view.requestRender();
    showStats();
  }

  // ---- workspace and sync

  // Starts following a workspace: `early` is what the first worker opened (the workspace, its
  // models' structures and the loads it started, of generation 1), else it is opened here.
  async function openWorkspace(uuid, early = null) {
    state.generation = early ? 1 : Math.max(state.generation, 1) + 1;
    removeModels([...state.models.keys()]);
    Object.assign(state, { total: 0, received: 0, bytes: 0, firstGeometryMs: null, lastGeometryMs: null, fitted: false, refitted: false });
    state.requestedReps.clear();
    state.pendingByLoad.clear();
    state.streamsOpen = 0;
    if (!early) for (const w of workers) w.postMessage({ type: Msg.CancelAll });
    const generation = state.generation;
    const opened = early || await openWorkspaceModels(api, uuid);
    if (generation !== state.generation) return;  // another workspace was opened meanwhile
    const { init } = opened;
    performance.mark('vyr-workspace');
    // The first worker opened what the address names (or a demonstration when it names none).
    const wanted = early ? wantedWorkspace() : uuid;
    if (wanted && wanted.toLowerCase() !== init.workspace.toLowerCase()) {
      showWorkspaceGone();
      return;
    }
    state.gone = false;
    state.workspace = init.workspace;
    state.timestamp = init.timestamp;
    if (options.link) {
      const url = new URL(location.href);
      url.searchParams.set('workspace', state.workspace);
      history.replaceState(null, '', url);
    }
    ui.host.dispatchEvent(new CustomEvent('workspacechange', { detail: { workspace: state.workspace } }));
    placeModels(opened.structures, early ? early.loads : null);
    showStats();
    await refreshWorkspaceInfo();
    showStats();
  }

  // The workspace asked for is gone (expired, or the service restarted, and not kept): the page
  // says so and leaves the address alone; the button opens a new empty workspace, and only then
  // does the address change.
  function showWorkspaceGone() {
    state.gone = true;
    state.workspace = '';
    $('workspace').textContent = '–';
    const el = $('message');
    el.replaceChildren('This shared workspace no longer exists');
    const start = document.createElement('button');
    start.id = 'start-empty';
    start.textContent = 'Start an empty workspace';
    start.style.marginLeft = '10px';
    start.onclick = () => startEmptyWorkspace();
    el.append(start);
    el.className = 'error';
    el.hidden = false;
  }

  async function startEmptyWorkspace() {
    setMessage('');
    await openWorkspace('');
  }

  async function syncLoop() {
    while (!closed.signal.aborted) {
      const generation = state.generation;
      try {
        const answer = await api.sync(state.timestamp, 20000, closed.signal);
        if (generation !== state.generation) continue;
        state.timestamp = answer.timestamp || state.timestamp;
        for (const entry of answer.data || []) {
          if (entry.workspace !== state.workspace) continue;
          for (const u of entry.update || []) {
            if (u.appendModels) await addModels(u.appendModels.uuids || []);
            if (u.deleteModels) removeModels(u.deleteModels.uuids || []);
          }
        }
      } catch (e) {
        if (e.code === GrpcCode.DEADLINE_EXCEEDED || closed.signal.aborted) continue;
        console.warn('sync', e);
        if (/Session is not found/.test(e.message)) {
          await api.connect();
          startWorkers();
          // The same workspace again: a service that restarted keeps it when it keeps workspaces.
          if (!state.gone) await openWorkspace(state.workspace);
        } else {
          await new Promise((r) => setTimeout(r, 1000));
        }
      }
    }
  }

  // ---- uploads

  // The file types the service converts (its info), for the file picker and the uploads' check;
  // null when the service did not say (the service then judges each file itself).
  let formats = null;
  function knownFormats() {
    formats ||= rest.info().then((info) => {
      const extensions = [...new Set((info.supported_files || []).map((e) => String(e).toLowerCase()))];
      if (!extensions.length) return null;
      $('file').accept = extensions.map((e) => `.${e}`).join(',');
      const names = extensions.map((e) => e.toUpperCase()).join(', ');
      $('drop-hint').textContent = `Drop ${names} files to convert and add them`;
      return { extensions: new Set(extensions), names };
    }).catch((e) => {
      console.warn('the service\'s file types', e);
      formats = null;
      return null;
    });
    return formats;
  }

  async function upload(file) {
    const known = await knownFormats();
    const extension = file.name.includes('.') ? file.name.slice(file.name.lastIndexOf('.') + 1).toLowerCase() : '';
    if (known && !known.extensions.has(extension)) {
      setMessage(`${file.name}: not a CAD file this service reads (${known.names})`, 'error');
      return;
    }
    // The file keeps its own name (any language, any characters a file name may hold) in a
    // folder of its own, so two uploads of one name stay apart; the tree shows the name alone.
    const tag = Math.random().toString(16).slice(2, 10);
    const url = `incoming://${tag}/${file.name}`;
    // The upload and its status decode the path once more; workspaces take the URL as it is.
    const encoded = `${tag}/${encodeURIComponent(file.name)}`;
    const item = uploads.add(file.name);
    try {
      item.set('uploading', 0);
      const status = await rest.cacheModel(`incoming://${encoded}`, file, (share) => item.set('uploading', share));
      if (status !== 202) throw new Error(`upload refused (${status})`);
      await converted(encoded, (share) => item.set('converting', share));
      item.set('adding', 1);
      await writableWorkspace();
      const added = await rest.appendModels(state.workspace, [url]);
      if (added !== 200) throw new Error(`appending the model failed (${added})`);
      item.done();
    } catch (e) {
      item.fail(e.message);
    }
  }

  // How long a conversion may show no progress, and how long an upload's build may stay unseen
  // (its status is asked for before the service has registered it), before the page gives up.
  const STALLED_MS = 120000;
  const UNSEEN_MS = 10000;

  // Follows the build of an uploaded file until its cache is there. A failed build reads "failed"
  // with the import's error as its message.
  async function converted(name, onProgress) {
    let seen = false;
    let progress = -1;
    let changed = Date.now();
    for (;;) {
      const s = await rest.cacheStatus('incoming', name);
      const now = Date.now();
      if (s.status === 200) {
        if (s.json.status === 'successed') return;
        if (s.json.status === 'failed') throw new Error(`conversion failed: ${s.json.message || 'no reason given'}`);
        seen = true;
        const p = Number(s.json.progress) || 0;
        if (p !== progress) {
          progress = p;
          changed = now;
          onProgress(p);
        } else if (now - changed > STALLED_MS) {
          throw new Error(`no progress for ${STALLED_MS / 60000} minutes at ${Math.round(p * 100)} %; given up (the service may still finish it)`);
        }
      } else if (s.status === 404) {
        if (seen) throw new Error('conversion failed: the service could not convert this file (its log names the cause)');
        if (now - changed > UNSEEN_MS) throw new Error('conversion failed: the service did not start it');
      } else {
        throw new Error(`conversion status unknown (${s.status})`);
      }
      await new Promise((r) => setTimeout(r, 150));
    }
  }

  // A demonstration workspace is read-only: uploads go to a new workspace holding its models.
  // Files picked or dropped together all wait for the one move of the page, then go into it.
  let leavingDemo = null;

  async function writableWorkspace() {
    if (state.gone) await startEmptyWorkspace();
    if (!state.isDemo) return;
    leavingDemo ||= leaveDemo().finally(() => {
      leavingDemo = null;
    });
    await leavingDemo;
  }

  async function leaveDemo() {
    const created = await rest.createWorkspace();
    const urls = [...state.models.values()].map((m) => m.url).filter(Boolean);
    if (urls.length) await rest.appendModels(created, urls);
    await openWorkspace(created);
    state.isDemo = false;  // a created workspace is never a demonstration
  }

  const uploads = {
    add(name) {
      const li = document.createElement('li');
      const label = document.createElement('span');
      const bar = document.createElement('progress');
      bar.max = 1;
      li.append(label, bar);
      $('uploads').append(li);
      return {
        set(stage, share) {
          label.textContent = `${name}: ${stage}${stage === 'converting' ? ` ${Math.round(share * 100)} %` : ''}`;
          bar.value = share;
          li.dataset.stage = stage;
        },
        done() {
          label.textContent = `${name}: added`;
          li.dataset.stage = 'added';
          bar.value = 1;
          setTimeout(() => li.remove(), 4000);
        },
        // A failed card stays until its ✕ is pressed.
        fail(text) {
          label.textContent = `${name}: ${text}`;
          li.dataset.stage = 'failed';
          li.className = 'error';
          bar.remove();
          const dismiss = document.createElement('button');
          dismiss.textContent = '✕';
          dismiss.title = 'Dismiss';
          dismiss.className = 'dismiss';
          dismiss.onclick = () => li.remove();
          li.append(dismiss);
        },
      };
    },
  };

  // ---- controls

  function bindControls() {
    $('fit').onclick = () => view.fit();
    $('views').onchange = (e) => {
      if (e.target.value) view.view(e.target.value);
      e.target.value = '';
    };
    $('projection').onchange = (e) => view.setProjection(e.target.value === 'orthographic');
    $('edges').onchange = (e) => view.setEdges(e.target.checked);
    const section = () => view.setSection($('section-axis').value || null, Number($('section-at').value) / 100, $('section-flip').checked);
    $('section-axis').onchange = () => {
      $('section-at').disabled = !$('section-axis').value;
      section();
    };
    $('section-at').oninput = section;
    $('section-flip').onchange = section;
    $('isolate').onclick = isolateSelection;
    $('show-all').onclick = showAll;
    $('open').onclick = () => $('file').click();
    $('file').onchange = (e) => {
      for (const f of e.target.files) upload(f);
      e.target.value = '';
    };
    $('share').onclick = async () => {
      const link = shareLink();
      try {
        await navigator.clipboard.writeText(link);
        setMessage('Link to this workspace copied', 'info');
      } catch {
        setMessage(link, 'info');
      }
      setTimeout(() => setMessage(''), 3000);
    };
    // Files dropped anywhere on the viewer (on the page's whole window for the page).
    const target = options.link ? document.body : ui.host;
    const classes = ui.host.classList;
    let depth = 0;
    target.addEventListener('dragenter', (e) => {
      e.preventDefault();
      depth++;
      classes.add('dropping');
    });
    target.addEventListener('dragleave', () => {
      if (--depth <= 0) {
        depth = 0;
        classes.remove('dropping');
      }
    });
    target.addEventListener('dragover', (e) => e.preventDefault());
    target.addEventListener('drop', (e) => {
      e.preventDefault();
      depth = 0;
      classes.remove('dropping');
      for (const f of e.dataTransfer.files) upload(f);
    });
    // A click that is no drag picks.
    const canvas = $('view');
    let down = null;
    canvas.addEventListener('pointerdown', (e) => {
      down = { x: e.clientX, y: e.clientY };
    });
    canvas.addEventListener('pointerup', (e) => {
      if (!down || Math.hypot(e.clientX - down.x, e.clientY - down.y) > 4) return;
      down = null;
      if (tools.click(e)) return;
      const hit = view.pick(e.clientX, e.clientY);
      if (hit) selectNode(hit.model, hit.node, 'view');
      else clearSelection();
    });
    canvas.addEventListener('pointermove', (e) => tools.pointerMove(e));
    canvas.addEventListener('pointerleave', () => tools.pointerLeave());
    ui.host.addEventListener('pointerenter', () => {
      lastUsed = ui.host;
    });
    lastUsed ||= ui.host;
    window.addEventListener('keydown', onKey);
  }

  // Keys go to the viewer the pointer was last over; not while a text field or a list has the
  // focus (a slider or a box keeps the shortcuts).
  function onKey(e) {
    if (lastUsed !== ui.host && lastUsed && lastUsed.isConnected) return;
    const at = e.composedPath()[0] || e.target;
    if (at.tagName === 'SELECT' || at.tagName === 'TEXTAREA' || at.isContentEditable) return;
    if (at.tagName === 'INPUT' && !['range', 'checkbox', 'button'].includes(at.type)) return;
    if (tools.key(e)) return;
    if (e.key === 'f') view.fit();
    if (e.key === 'Escape') clearSelection();
  }

  // Stops following the workspace and lets go of the workers and the drawing.
  function close() {
    closed.abort();
    window.removeEventListener('keydown', onKey);
    for (const w of workers) w.terminate();
    view.close();
  }

  // The viewer's handle: state and a few handles for tests and benchmarks, and what the element
  // offers.
  const handle = {
    state,
    view,
    tools,
    close,
    // Before the viewer has connected, the workspace it opens first.
    openWorkspace(uuid) {
      if (data.ready !== 'true') {
        options.workspace = uuid;
        return Promise.resolve();
      }
      return openWorkspace(uuid);
    },
    // Adds models by URL to the open workspace (a demonstration's models go to a new one first);
    // they arrive through Sync as for every viewer of the workspace. Answers the REST status.
    async appendModels(urls) {
      await writableWorkspace();
      return rest.appendModels(state.workspace, urls);
    },
    setTheme(choice) {
      tools.theme.choice = choice;
      tools.theme.apply();
    },
    shareLink,
    stats: () => ({
      parts: view.stats.instances,
      triangles: view.stats.triangles,
      drawnTriangles: view.stats.drawnTriangles,
      models: state.models.size,
      received: state.received,
      total: state.total,
      loading: state.received < state.total || state.streamsOpen > 0,
      firstGeometryMs: state.firstGeometryMs,
      lastGeometryMs: state.lastGeometryMs,
      bytes: state.bytes,
      workspace: state.workspace,
      selected: state.selection,
    }),
    // A screen point (client coordinates) on a triangle of the node's first visible placement
    // that picking finds on that node, or null.
    pointOn(modelUuid, nodeUuid) {
      const model = state.models.get(modelUuid);
      if (!model) return null;
      const rect = view.canvas.getBoundingClientRect();
      for (const inst of subtreeInstances(model, nodeUuid)) {
        const e = inst.entry;
        if (!e || !e.data || inst.index < 0) continue;
        const p = e.data.faces.positions;
        const idx = e.data.faces.indices;
        for (let t = 0; t < idx.length; t += Math.max(3, 3 * Math.floor(idx.length / 3 / 64))) {
          const v = new Vector3();
          for (let k = 0; k < 3; ++k) v.add(new Vector3(p[idx[t + k] * 3], p[idx[t + k] * 3 + 1], p[idx[t + k] * 3 + 2]));
          v.multiplyScalar(1 / 3).applyMatrix4(inst.matrix).project(view.camera);
          const x = rect.left + (v.x + 1) / 2 * rect.width;
          const y = rect.top + (1 - v.y) / 2 * rect.height;
          if (x < rect.left || y < rect.top || x >= rect.right || y >= rect.bottom) continue;
          const hit = view.pick(x, y);
          if (hit && hit.model === modelUuid && hit.node === inst.node) return { x, y };
        }
      }
      return null;
    },
  };

  // Without the first worker's start: the settings beside the page, then a connection.
  async function connect() {
    const settings = await rest.settings();
    api = new ViewerApi(rpcBase(settings.rpc, new URL(options.service).hostname), protocol);
    await api.connect();
    performance.mark('vyr-connected');
    startWorkers();
    return settings;
  }

  async function main() {
    bindControls();
    for (const w of workers) w.onmessage = (e) => onWorkerMessage(e.data);
    if (early) for (const m of early.inbox.splice(0)) onWorkerMessage(m);
    try {
      const start = await booted;
      if (start.failed) {
        if (early) console.warn('early start', start.failed);
        const settings = await connect();
        await openWorkspace(wantedWorkspace() || (settings.demoWorkspaces || [])[0] || await rest.createWorkspace());
      } else if (start.init) {
        await start.opened;
      } else {
        await openWorkspace(await rest.createWorkspace());
      }
      data.ready = 'true';
    knownFormats();
      if (!state.models.size && !state.gone) setMessage(DROP_HINT, 'info');
      ui.host.dispatchEvent(new CustomEvent('ready', { detail: { workspace: state.workspace } }));
      syncLoop();
    } catch (e) {
      if (closed.signal.aborted) return;
      console.error(e);
      setMessage(`Cannot reach the service: ${e.message}`, 'error');
    }
  }

  $('view').addEventListener('dragenter', () => setMessage(''));
  main();
  return handle;
}

// The viewer under the pointer last: it takes the keyboard's shortcuts.
let lastUsed = null;
const DROP_HINT = 'Drop a CAD file here, or open one';

// A token given by the embedding page: held in memory, never stored.
function fixedToken(token) {
  let value = token;
  return { getItem: () => value, setItem: (key, v) => { value = v; } };
}
