// The inspection tools' bar on the 3D view (measure, exploded view, screenshot, theme, the
// controls' list), the section at a picked face, the axis triad, the parts' context menu
// (canvas and tree) and the tools' keyboard shortcuts. The measure and explode tools are made
// on their first use: until then the page pays for a few buttons.
import { MeasureTool } from './measure.js';
import { closeMenu, showMenu } from './menu.js';
import { Picker } from './pick.js';
import { AxisTriad } from './triad.js';
import { Theme } from './theme.js';
import { buildHelp } from './help.js';
import { installDrawer } from './drawer.js';

const ICONS = {
  measure: '<path d="M3 17 17 3l4 4L7 21z M7 13l2 2 M10 10l2 2 M13 7l2 2"/>',
  explode: '<path d="M12 3v5M12 16v5M3 12h5M16 12h5M9.5 5.5 12 3l2.5 2.5M9.5 18.5 12 21l2.5-2.5M5.5 9.5 3 12l2.5 2.5M18.5 9.5 21 12l-2.5 2.5"/><rect x="10" y="10" width="4" height="4"/>',
  screenshot: '<path d="M3 7h4l2-2.5h6L17 7h4v12H3z"/><circle cx="12" cy="13" r="3.5"/>',
  theme: '<circle cx="12" cy="12" r="8"/><path d="M12 4a8 8 0 0 1 0 16z" fill="currentColor"/>',
  help: '<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7v.5"/><circle cx="12" cy="17.2" r=".6" fill="currentColor"/>',
};
// The exploded view's slider moves parts up to this many times their offset from the centre.
const EXPLODE_MAX = 1.5;

// ctx: {ui (the viewer's root, host and $), theme (a fixed choice, or ''), view (ViewerScene), stage (the element around the canvas), state (the page's models
// and selection), tree (ModelTree), select(model, node), setVisible(model, node, visible),
// isolate(), showAll(), instancesOf(model, node)}.
export function installTools(ctx) {
  const { view } = ctx;
  const canvas = view.canvas;
  const { $ } = ctx.ui;
  const data = ctx.ui.host.dataset;
  const bar = document.createElement('div');
  bar.id = 'toolbar';
  bar.setAttribute('role', 'toolbar');
  ctx.stage.append(bar);
  let measure = null;
  let explode = null;
  let pickingFace = false;

  const button = (id, icon, title, onclick) => {
    const b = document.createElement('button');
    b.id = id;
    b.innerHTML = `<svg viewBox="0 0 24 24" aria-hidden="true">${ICONS[icon]}</svg>`;
    b.title = title;
    b.setAttribute('aria-label', title);
    b.onclick = onclick;
    bar.append(b);
    return b;
  };
  const buttons = {
    measure: button('tool-measure', 'measure', 'Measure distances, edges, radii and angles (M)', () => toggleMeasure()),
    explode: button('tool-explode', 'explode', 'Exploded view (X)', () => toggleExplode()),
    screenshot: button('tool-screenshot', 'screenshot', 'Save the view as a PNG image', () => screenshot()),
    theme: button('tool-theme', 'theme', 'Light or dark', () => theme.cycle()),
    help: button('tool-help', 'help', 'Mouse, touch and keyboard controls (?)', () => toggleHelp()),
  };
  const theme = new Theme(view, ctx.ui.host, ctx.theme);
  theme.onChange = () => {
    buttons.theme.title = `Colours: ${theme.choice === 'auto' ? 'as the system' : theme.choice} (click to change)`;
  };
  theme.onChange();
  const triad = new AxisTriad(view, ctx.stage);
  const help = buildHelp(ctx.stage);
  const drawer = installDrawer(ctx.ui.root.querySelector('header'), $('side'), ctx.ui.host);

  function panelOpen(name, on) {
    buttons[name].classList.toggle('on', on);
    data.tool = on ? name : '';
  }

  function toggleMeasure(on = !(measure && measure.active)) {
    if (on) closePanels('measure');
    measure ||= new MeasureTool(view, ctx.stage);
    measure.setActive(on);
    panelOpen('measure', on);
  }

  function toggleExplode(on = !(explode && !explode.hidden)) {
    if (on) closePanels('explode');
    explode ||= buildExplode();
    explode.hidden = !on;
    buttons.explode.classList.toggle('on', on);
  }

  function toggleHelp(on = help.hidden) {
    if (on) closePanels('help');
    help.hidden = !on;
    buttons.help.classList.toggle('on', on);
  }

  // One panel at a time beside the bar.
  function closePanels(except) {
    if (except !== 'measure' && measure && measure.active) toggleMeasure(false);
    if (except !== 'explode' && explode && !explode.hidden) toggleExplode(false);
    if (except !== 'help' && !help.hidden) toggleHelp(false);
  }

  function buildExplode() {
    const panel = document.createElement('div');
    panel.id = 'explode-panel';
    panel.className = 'tool-panel';
    const label = document.createElement('label');
    label.textContent = 'Exploded view';
    const slider = document.createElement('input');
    slider.type = 'range';
    slider.id = 'explode';
    slider.min = '0';
    slider.max = '100';
    slider.value = '0';
    slider.oninput = () => view.setExplode((Number(slider.value) / 100) * EXPLODE_MAX);
    label.append(slider);
    const note = document.createElement('small');
    note.textContent = 'Parts move away from the assembly\'s centre.';
    panel.append(label, note);
    ctx.stage.append(panel);
    return panel;
  }

  // The PNG of the canvas at its size, as the view is drawn now.
  function screenshot() {
    view.renderNow();
    view.draw();  // into the drawing buffer, read at once below
    canvas.toBlob((blob) => {
      if (!blob) return;
      const a = document.createElement('a');
      const stamp = new Date().toISOString().replace(/[:T]/g, '-').slice(0, 19);
      a.download = `vyr-${(ctx.state.workspace || 'view').slice(0, 8)}-${stamp}.png`;
      a.href = URL.createObjectURL(blob);
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    }, 'image/png');
  }

  // "Section at a face": the next click on a face puts the plane through it, across its normal.
  const axisSelect = $('section-axis');
  if (axisSelect) {
    axisSelect.append(new Option('Section at a face…', 'face'));
    axisSelect.addEventListener('change', () => {
      pickingFace = axisSelect.value === 'face';
      if (pickingFace) view.sectionNormal = null;
      data.tool = pickingFace ? 'section-face' : (data.tool === 'section-face' ? '' : data.tool);
    });
  }

  function sectionAtFace(clientX, clientY) {
    const face = new Picker(view).face(clientX, clientY);
    if (!face) return;
    pickingFace = false;
    data.tool = '';
    view.sectionNormal = face.normal.clone();
    const [lo, hi] = view.extentAlong(face.normal);
    const share = hi > lo ? (face.point.dot(face.normal) - lo) / (hi - lo) : 0.5;
    const slider = $('section-at');
    slider.disabled = false;
    slider.value = String(Math.round(share * 1000) / 10);
    slider.step = '0.1';
    slider.dispatchEvent(new Event('input'));
  }

  // The selection fills the view; without one, everything.
  function fitSelection() {
    const box = view.boxOf(view.selected);
    if (box.isEmpty()) view.fit(); else view.fit(null, box);
  }

  // Marks a node and all below it see-through (or not), in the view and the tree.
  function setGhost(modelUuid, nodeUuid, on) {
    const model = ctx.state.models.get(modelUuid);
    if (!model) return;
    const mark = (u) => {
      const n = model.nodes.get(u);
      if (!n) return;
      n.ghost = on;
      n.children.forEach(mark);
    };
    mark(nodeUuid);
    view.setGhost(ctx.instancesOf(modelUuid, nodeUuid), on);
    ctx.tree.refresh(model);
  }

  // The actions on one node (a part or an assembly), picked in the view or the tree.
  function nodeMenu(modelUuid, nodeUuid, x, y) {
    const model = ctx.state.models.get(modelUuid);
    const node = model && model.nodes.get(nodeUuid);
    if (!node) return;
    ctx.select(modelUuid, nodeUuid, 'menu');
    const anyHidden = [...ctx.state.models.values()].some((m) => [...m.nodes.values()].some((n) => n.hidden || n.ghost));
    showMenu(ctx.ui.root, x, y, [
      { label: 'Fit to this (F)', action: fitSelection },
      { label: node.hidden ? 'Show' : 'Hide', action: () => ctx.setVisible(modelUuid, nodeUuid, !!node.hidden) },
      { label: node.ghost ? 'Opaque' : 'Transparent', action: () => setGhost(modelUuid, nodeUuid, !node.ghost) },
      { label: 'Show only this', action: ctx.isolate },
      null,
      {
        label: 'Show all, opaque',
        disabled: !anyHidden,
        action: () => {
          for (const m of ctx.state.models.values()) if (m.nodes.has(m.root)) setGhost(m.uuid, m.root, false);
          ctx.showAll();
        },
      },
    ], ctx.tree.label(model, nodeUuid));
  }

  // A right click without a drag (a right drag pans) opens the menu of the part under it.
  let rightDown = null;
  canvas.addEventListener('pointerdown', (e) => {
    rightDown = e.button === 2 ? { x: e.clientX, y: e.clientY } : null;
  });
  canvas.addEventListener('pointerup', (e) => {
    if (e.button !== 2 || !rightDown || Math.hypot(e.clientX - rightDown.x, e.clientY - rightDown.y) > 4) return;
    rightDown = null;
    if (measure && measure.active) return;
    const hit = view.pick(e.clientX, e.clientY);
    if (hit) nodeMenu(hit.model, hit.node, e.clientX, e.clientY);
  });
  canvas.addEventListener('dblclick', (e) => {
    if ((measure && measure.active) || pickingFace) return;
    const hit = view.pick(e.clientX, e.clientY);
    if (hit) ctx.select(hit.model, hit.node, 'view');
    fitSelection();
  });

  return {
    get measure() {
      return measure;
    },
    theme,
    triad,
    drawer,
    toggleMeasure,
    toggleExplode,
    toggleHelp,
    screenshot,
    fitSelection,
    setGhost,
    nodeMenu,
    closeMenu,
    // A click (no drag) on the canvas; true when a tool took it.
    click(e) {
      if (e.button === 2) return true;  // the context menu's
      if (pickingFace) {
        sectionAtFace(e.clientX, e.clientY);
        return true;
      }
      if (measure && measure.active) {
        measure.click(e.clientX, e.clientY);
        return true;
      }
      return false;
    },
    pointerLeave() {
      // A preview asked for by the last move would come back after this.
      if (this.moveFrame) cancelAnimationFrame(this.moveFrame);
      this.moveFrame = 0;
      if (measure && measure.active) measure.hover(null);
    },
    pointerMove(e) {
      if (e.buttons || !measure || !measure.active || e.pointerType === 'touch') return;
      if (this.moveFrame) return;
      this.moveFrame = requestAnimationFrame(() => {
        this.moveFrame = 0;
        measure.hover(e.clientX, e.clientY);
      });
    },
    // A key press outside text fields; true when a tool took it.
    key(e) {
      if (e.ctrlKey || e.metaKey || e.altKey) return false;
      const actions = {
        m: () => toggleMeasure(),
        x: () => toggleExplode(),
        f: () => fitSelection(),
        '?': () => toggleHelp(),
      };
      const action = actions[e.key.length === 1 ? e.key.toLowerCase() : e.key];
      if (action) {
        action();
        return true;
      }
      if (e.key === 'Escape') {
        if (measure && measure.active && measure.picks.length) measure.clear();
        else if ((measure && measure.active) || (explode && !explode.hidden) || !help.hidden) closePanels(null);
        else return false;
        return true;
      }
      return false;
    },
  };
}
