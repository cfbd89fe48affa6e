// The model tree: one root per model, children built when a node is opened; names from the
// nodes' attributes; a visibility box per node; selection both ways.
const INDENT = 14;

export class ModelTree {
  constructor(container, handlers) {
    this.container = container;
    this.handlers = handlers;
    this.models = new Map();  // model uuid -> {model, element, open: Set}
    this.selected = null;
    this.readOnly = false;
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
    const row = (uuid, depth) => {
      const n = model.nodes.get(uuid);
      if (!n) return;
      rows.push(this.row(m, uuid, n, depth, shown.get(uuid)));
      if (m.open.has(uuid)) for (const c of n.children) row(c, depth + 1);
    };
    row(model.root, 0);
    m.element.replaceChildren(...rows);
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
        this.handlers.remove(model.uuid);
      };
      el.append(remove);
    }
    if (this.selected && this.selected.model === model.uuid && this.selected.node === uuid) {
      el.classList.add('selected');
      el.setAttribute('aria-selected', 'true');
    }
    el.onclick = () => this.handlers.select(model.uuid, uuid);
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
