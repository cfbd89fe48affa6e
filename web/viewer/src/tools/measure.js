// The measure tool: distance between two picked points (snapping to the CAD edges' vertices and
// polyline points), length of a picked edge with the radius and diameter of a circular one,
// and the angle between two picked faces or edges. Picks and results are drawn over the model.
import { BufferGeometry, Float32BufferAttribute, Group, LineBasicMaterial, LineSegments, Points, PointsMaterial } from 'three';
import { Picker, edgePoints } from './pick.js';
import { angleBetween, edgeMeasures, formatNumber } from './measures.js';

const MODES = [
  ['distance', 'Distance', 'Distance between two points (snaps to vertices and edge points)'],
  ['edge', 'Edge', 'Length of an edge; radius and diameter of a circle or arc'],
  ['angle', 'Angle', 'Angle between two faces or edges'],
];
const UNIT = 'mm';
const MARK = 0xd81b60;
const PREVIEW = 0x1e88e5;

export class MeasureTool {
  constructor(view, container) {
    this.view = view;
    this.picker = new Picker(view);
    this.mode = 'distance';
    this.picks = [];
    this.overlay = new Group();
    this.overlay.renderOrder = 10;
    this.preview = new Group();
    this.preview.renderOrder = 11;
    view.scene.add(this.overlay, this.preview);
    this.panel = this.buildPanel(container);
    this.active = false;
  }

  buildPanel(container) {
    const panel = document.createElement('div');
    panel.id = 'measure-panel';
    panel.className = 'tool-panel';
    panel.hidden = true;
    const modes = document.createElement('div');
    modes.className = 'segmented';
    for (const [mode, label, title] of MODES) {
      const b = document.createElement('button');
      b.dataset.mode = mode;
      b.textContent = label;
      b.title = title;
      b.onclick = () => this.setMode(mode);
      modes.append(b);
    }
    this.result = document.createElement('output');
    this.result.id = 'measure-result';
    const note = document.createElement('small');
    note.textContent = `Lengths in ${UNIT} (every model is converted to millimetres), angles in degrees.`;
    const clear = document.createElement('button');
    clear.textContent = 'Clear';
    clear.onclick = () => this.clear();
    panel.append(modes, this.result, note, clear);
    container.append(panel);
    return panel;
  }

  setActive(on) {
    this.active = on;
    this.panel.hidden = !on;
    if (!on) this.clear();
    else this.setMode(this.mode);
  }

  setMode(mode) {
    this.mode = mode;
    for (const b of this.panel.querySelectorAll('[data-mode]')) b.classList.toggle('on', b.dataset.mode === mode);
    this.clear();
  }

  clear() {
    this.picks = [];
    this.show(null);
    this.draw();
  }

  // A click on the canvas: one pick of the current mode.
  click(clientX, clientY) {
    const pick = this.pickAt(clientX, clientY);
    if (!pick) return;
    if (this.picks.length >= (this.mode === 'edge' ? 1 : 2)) this.picks = [];
    this.picks.push(pick);
    this.measure();
    this.draw();
  }

  // The pointer moving without a button: what a click would pick, drawn lightly (null: the
  // pointer left the view).
  hover(clientX, clientY) {
    const pick = clientX === null ? null : this.pickAt(clientX, clientY);
    clearGroup(this.preview);
    if (pick) this.drawPick(this.preview, pick, PREVIEW);
    this.view.requestRender();
  }

  pickAt(clientX, clientY) {
    if (this.mode === 'distance') {
      const edge = this.picker.edge(clientX, clientY);
      if (edge && edge.snap) return { kind: 'point', point: edge.snap.point, snapped: edge.snap.vertex ? 'vertex' : 'edge point' };
      const face = this.picker.face(clientX, clientY);
      return face ? { kind: 'point', point: face.point, snapped: 'face' } : null;
    }
    const edge = this.picker.edge(clientX, clientY);
    if (edge) return this.edgePick(edge);
    if (this.mode === 'edge') return null;
    const face = this.picker.face(clientX, clientY);
    return face ? { kind: 'face', point: face.point, normal: face.normal } : null;
  }

  edgePick(edge) {
    const points = edgePoints(edge.entry, edge.edge, edge.instance.matrix);
    const measures = edgeMeasures(points);
    const first = points[0];
    const last = points[points.length - 1];
    let direction;
    let ends = [];
    if (measures.straight) {
      direction = last.clone().sub(first).normalize();
      ends = [first, last];
    } else {
      // The tangent at the picked point: the polyline's segment through it.
      let i = 1;
      let nearest = Infinity;
      for (let k = 1; k < points.length; ++k) {
        const d = distanceToSegment(edge.point, points[k - 1], points[k]);
        if (d < nearest) {
          nearest = d;
          i = k;
        }
      }
      direction = points[i].clone().sub(points[i - 1]).normalize();
    }
    return { kind: 'edge', point: edge.point, points, measures, direction, ends };
  }

  measure() {
    const [p, q] = this.picks;
    if (this.mode === 'edge' && p) {
      const m = p.measures;
      const rows = [['length', m.length, UNIT]];
      if (m.circle) rows.push(['radius', m.circle.radius, UNIT], ['diameter', 2 * m.circle.radius, UNIT]);
      return this.show(m.circle ? (m.circle.sweep > 2 * Math.PI - 1e-3 ? 'circle' : 'arc') : (m.straight ? 'line' : 'edge'), rows);
    }
    if (this.mode === 'distance' && p && q) {
      const d = q.point.clone().sub(p.point);
      return this.show('distance', [['distance', d.length(), UNIT], ['dx', d.x, UNIT], ['dy', d.y, UNIT], ['dz', d.z, UNIT]]);
    }
    if (this.mode === 'angle' && p && q) return this.show('angle', [['angle', angleBetween(p, q, this.tolerance()), '°']]);
    const first = p ? `${p.kind === 'point' ? p.snapped : p.kind} picked, pick another` : '';
    return this.show(null, null, first || prompts[this.mode]);
  }

  tolerance() {
    return (this.view.radius || 1) * 1e-6;
  }

  // Rows [name, value, unit]: the first is the measure itself (data-kind, data-value).
  show(kind, rows = null, hint = prompts[this.mode]) {
    this.result.replaceChildren();
    this.result.dataset.kind = kind || '';
    this.result.dataset.value = rows ? String(rows[0][1]) : '';
    if (!rows) {
      this.result.textContent = hint || '';
      return;
    }
    for (const [name, value, unit] of rows) {
      const row = document.createElement('span');
      row.className = 'measure-row';
      row.dataset.name = name;
      const v = document.createElement('b');
      v.textContent = formatNumber(value);
      row.append(`${name} `, v, ` ${unit}`);
      this.result.append(row);
    }
  }

  draw() {
    clearGroup(this.overlay);
    clearGroup(this.preview);
    for (const p of this.picks) this.drawPick(this.overlay, p, MARK);
    const [p, q] = this.picks;
    if (this.mode === 'distance' && p && q) this.overlay.add(lines([p.point, q.point], MARK));
    this.view.requestRender();
  }

  drawPick(group, pick, color) {
    if (pick.kind === 'edge') {
      const segments = [];
      for (let i = 1; i < pick.points.length; ++i) segments.push(pick.points[i - 1], pick.points[i]);
      group.add(lines(segments, color));
      if (pick.measures.circle) group.add(points([pick.measures.circle.centre], color));
    } else {
      group.add(points([pick.point], color));
    }
  }
}

const prompts = {
  distance: 'Pick two points',
  edge: 'Pick an edge',
  angle: 'Pick two faces or edges',
};

function overlayMaterial(Material, color, extra = {}) {
  return new Material({ color, depthTest: false, depthWrite: false, transparent: true, ...extra });
}

function geometryOf(list) {
  const g = new BufferGeometry();
  g.setAttribute('position', new Float32BufferAttribute(list.flatMap((p) => [p.x, p.y, p.z]), 3));
  return g;
}

function lines(list, color) {
  const l = new LineSegments(geometryOf(list), overlayMaterial(LineBasicMaterial, color));
  l.frustumCulled = false;
  l.renderOrder = 10;
  return l;
}

function points(list, color) {
  const p = new Points(geometryOf(list), overlayMaterial(PointsMaterial, color, { size: 9, sizeAttenuation: false }));
  p.frustumCulled = false;
  p.renderOrder = 11;
  return p;
}

function clearGroup(group) {
  for (const o of group.children) {
    o.geometry.dispose();
    o.material.dispose();
  }
  group.clear();
}

function distanceToSegment(p, a, b) {
  const ab = b.clone().sub(a);
  const t = Math.min(1, Math.max(0, p.clone().sub(a).dot(ab) / Math.max(ab.lengthSq(), 1e-30)));
  return a.clone().addScaledVector(ab, t).distanceTo(p);
}
