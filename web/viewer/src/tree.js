// The model tree: one root per model, children built when a node is opened; names from the
// nodes' attributes; a visibility box per node; selection both ways; a filter box above it
// that shows the nodes whose names hold its text, with their ancestors.
const INDENT = 14;

export class ModelTree {
  constructor(container, handlers) {
    this.container = container;
    this.handlers = handlers;
    this.models = new Map();  // model uuid -> {model, element, open: Set}
    this.selected = null;
    this.readOnly = false;
    this.filter = '';
    const filter = document.createElement('input');
    filter.type = 'search';
    filter.id = 'tree-filter';
    filter.placeholder = 'Filter parts by name';
    filter.setAttribute('aria-label', 'Filter parts by name');
    filter.oninput = () => this.setFilter(filter.value);
    container.before(filter);
    this.filterInput = filter;
  }

  setFilter(text) {
    this.filter = text.trim().toLocaleLowerCase();
    for (const m of this.models.values()) this.refresh(m.model);
  }

  // With a filter: the nodes that match it and their ancestors (null: no filter).
  filtered(model) {
    if (!this.filter) return null;
    const keep = new Map();  // uuid -> matches itself
    for (const uuid of model.nodes.keys()) {
      if (!this.label(model, uuid).toLocaleLowerCase().includes(this.filter)) continue;
      keep.set(uuid, true);
      for (let p = model.nodes.get(uuid).parent; p != null && !keep.has(p); p = model.nodes.get(p)?.parent) keep.set(p, false);
    }
    return keep;
  }

  addModel(model) {
    const element = document.createElement('div');
    element.className = 'tree-model';
    element.dataset.model = model.uuid;
    this.container.append(element);
    // Open the root, and below it every node that is its parent's only child.
    const open = new Set();
    for (let u = model.root; u !== null; ) {  // a root's uuid may be empty
      open.add(u);
      const children = model.nodes.get(u)?.children || [];
      u = children.length === 1 && !open.has(children[0]) ? children[0] : null;
    }
    this.models.set(model.uuid, { model, element, open });
    this.refresh(model);
  }

  removeModel(uuid) {
    const m = this.models.get(uuid);
    if (m) m.element.remove();
    this.models.delete(uuid);
  }

  setReadOnly(readOnly) {
    this.readOnly = readOnly;
    for (const m of this.models.values()) this.refresh(m.model);
  }

  // Redraws a model's rows (the open part of its tree).
  refresh(model) {
    const m = this.models.get(model.uuid);
    if (!m) return;
    const rows = [];
    const shown = visibilityOf(model);
    const keep = this.filtered(model);
    const row = (uuid, depth) => {
      const n = model.nodes.get(uuid);
      if (!n || (keep && !keep.has(uuid))) return;
      const el = this.row(m, uuid, n, depth, shown.get(uuid));
      if (keep && keep.get(uuid)) el.classList.add('match');
      rows.push(el);
      if (keep || m.open.has(uuid)) for (const c of n.children) row(c, depth + 1);
    };
    row(model.root, 0);
    m.element.replaceChildren(...rows);
    m.element.hidden = !rows.length;
  }

  label(model, uuid) {
    const name = model.names.get(uuid);
    if (uuid === model.root) {
      // The URL as the service keeps it: its last element is the file's own name.
      const file = model.url ? model.url.replace(/^[^:/]*:\/\//, '').split('/').pop() : '';
      return name && file && name !== file ? `${file} — ${name}` : (name || file || 'model');
    }
    // A node without a name is shown by its kind ("Body", "Instance"), never by its uuid.
    return name || model.types?.get(uuid) || 'unnamed';
  }

  row(m, uuid, n, depth, shown = 'all') {
    const model = m.model;
    const el = document.createElement('div');
    el.className = 'tree-row';
    el.dataset.node = uuid;
    el.setAttribute('role', 'treeitem');
    el.style.paddingLeft = `${4 + depth * INDENT}px`;
    const caret = document.createElement('button');
    caret.className = 'caret';
    caret.textContent = n.children.length ? (m.open.has(uuid) ? '▾' : '▸') : '';
    caret.disabled = !n.children.length;
    caret.onclick = (e) => {
      e.stopPropagation();
      if (m.open.has(uuid)) m.open.delete(uuid); else m.open.add(uuid);
      this.refresh(model);
    };
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = shown === 'all';  // a click on a partly ticked box shows all below it
    box.indeterminate = shown === 'some';
    box.title = shown === 'some' ? 'partly visible' : 'visible';
    box.onclick = (e) => e.stopPropagation();
    box.onchange = () => this.handlers.visibility(model.uuid, uuid, box.checked);
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = this.label(model, uuid);
    name.title = name.textContent;  // the whole of a long name
    if (uuid !== model.root && !model.names.has(uuid)) {
      name.classList.add('unnamed');
      name.title = uuid;
    }
    el.append(caret, box, name);
    if (uuid === model.root) {
      el.classList.add('root');
      const remove = document.createElement('button');
      remove.className = 'remove';
      remove.textContent = '✕';
      remove.title = this.readOnly ? 'a demonstration workspace cannot change' : 'remove this model from the workspace';
      remove.disabled = this.readOnly;
      remove.onclick = (e) => {
        e.stopPropagation();
        // The model leaves the workspace for everyone viewing it: asked first.
        const question = `Remove “${this.label(model, uuid)}” from this workspace for everyone who views it?`;
        if (window.confirm(question)) this.handlers.remove(model.uuid);
      };
      el.append(remove);
    }
    if (n.ghost) el.classList.add('ghost');
    if (this.selected && this.selected.model === model.uuid && this.selected.node === uuid) {
      el.classList.add('selected');
      el.setAttribute('aria-selected', 'true');
    }
    el.onclick = () => this.handlers.select(model.uuid, uuid);
    el.oncontextmenu = (e) => {
      if (!this.handlers.menu) return;
      e.preventDefault();
      this.handlers.menu(model.uuid, uuid, e.clientX, e.clientY);
    };
    return el;
  }

  // Marks the node; with `reveal` opens its ancestors and scrolls it into view.
  select(modelUuid, nodeUuid, reveal = false) {
    const before = this.selected && this.models.get(this.selected.model);
    this.selected = modelUuid ? { model: modelUuid, node: nodeUuid } : null;
    const m = modelUuid && this.models.get(modelUuid);
    if (m && reveal) {
      for (let p = m.model.nodes.get(nodeUuid)?.parent; p != null; p = m.model.nodes.get(p)?.parent) m.open.add(p);
    }
    if (before && before !== m) this.refresh(before.model);
    if (m) {
      this.refresh(m.model);
      const row = m.element.querySelector(`[data-node="${CSS.escape(nodeUuid)}"]`);
      if (row && reveal) row.scrollIntoView({ block: 'nearest' });
    }
  }
}

// Whether each node's subtree is shown: 'all', 'none' or 'some' (its own flag and its
// children's disagree).
function visibilityOf(model) {
  const out = new Map();
  const visit = (uuid) => {
    const n = model.nodes.get(uuid);
    if (!n) return null;
    let state = n.hidden ? 'none' : 'all';
    for (const c of n.children) {
      const child = visit(c);
      if (child !== null && child !== state) state = 'some';
    }
    out.set(uuid, state);
    return state;
  };
  visit(model.root);
  return out;
}
