// The axis triad: X, Y and Z of the model drawn in a corner of the view, turning with the
// camera. An SVG over the canvas, redrawn after each frame; no GPU work.
import { Vector3 } from 'three';

const SVG = 'http://www.w3.org/2000/svg';
const AXES = [['X', new Vector3(1, 0, 0), '#d23c3c'], ['Y', new Vector3(0, 1, 0), '#2f9e44'], ['Z', new Vector3(0, 0, 1), '#2b6fd6']];
const SIZE = 84;
const LENGTH = 30;

export class AxisTriad {
  constructor(view, container) {
    this.view = view;
    this.svg = document.createElementNS(SVG, 'svg');
    this.svg.id = 'triad';
    this.svg.setAttribute('viewBox', `${-SIZE / 2} ${-SIZE / 2} ${SIZE} ${SIZE}`);
    this.svg.setAttribute('aria-hidden', 'true');
    this.axes = AXES.map(([name, dir, color]) => {
      const line = document.createElementNS(SVG, 'line');
      line.setAttribute('stroke', color);
      line.setAttribute('stroke-width', '2.5');
      line.setAttribute('stroke-linecap', 'round');
      const label = document.createElementNS(SVG, 'text');
      label.textContent = name;
      label.setAttribute('fill', color);
      label.setAttribute('text-anchor', 'middle');
      label.setAttribute('dominant-baseline', 'central');
      const group = document.createElementNS(SVG, 'g');
      group.dataset.axis = name;
      group.append(line, label);
      this.svg.append(group);
      return { dir, line, label, group };
    });
    container.append(this.svg);
    this.last = '';
    view.afterRender.push(() => this.update());
    this.update();
  }

  update() {
    const q = this.view.camera.quaternion.clone().invert();
    const placed = this.axes.map((a) => ({ a, v: a.dir.clone().applyQuaternion(q) }));
    const key = placed.map(({ v }) => `${v.x.toFixed(3)},${v.y.toFixed(3)}`).join(';');
    if (key === this.last) return;
    this.last = key;
    // The axes pointing away from the eye are drawn first.
    placed.sort((p, r) => p.v.z - r.v.z);
    for (const { a, v } of placed) {
      a.line.setAttribute('x1', '0');
      a.line.setAttribute('y1', '0');
      a.line.setAttribute('x2', String(v.x * LENGTH));
      a.line.setAttribute('y2', String(-v.y * LENGTH));
      a.label.setAttribute('x', String(v.x * (LENGTH + 8)));
      a.label.setAttribute('y', String(-v.y * (LENGTH + 8)));
      this.svg.append(a.group);
    }
  }
}
