// Picking for the inspection tools: the face point under the pointer (with its surface normal),
// the CAD edge nearest the pointer on the screen that is not hidden behind a face, and the edge
// point (a vertex or a point of its polyline) to snap to. Everything in world coordinates.
import { Matrix3, Raycaster, Sphere, Vector2, Vector3 } from 'three';

// How near the pointer an edge, and a point of it, must be on the screen to be picked.
export const EDGE_PX = 8;
export const SNAP_PX = 10;

export class Picker {
  constructor(view) {
    this.view = view;
  }

  // The pointer as normalised device coordinates and the ray through it.
  ray(clientX, clientY) {
    const rect = this.view.canvas.getBoundingClientRect();
    const ndc = new Vector2(((clientX - rect.left) / rect.width) * 2 - 1, -((clientY - rect.top) / rect.height) * 2 + 1);
    const raycaster = new Raycaster();
    raycaster.setFromCamera(ndc, this.view.camera);
    return { raycaster, rect };
  }

  // A world point on the screen, in client coordinates, with its distance from the eye.
  toScreen(point, rect = this.view.canvas.getBoundingClientRect()) {
    const p = point.clone().project(this.view.camera);
    return { x: rect.left + (p.x + 1) / 2 * rect.width, y: rect.top + (1 - p.y) / 2 * rect.height, behind: p.z > 1 || p.z < -1 };
  }

  // The size of a screen pixel in world units at a distance from the eye.
  pixelSize(distance, rect) {
    const c = this.view.camera;
    if (c.isPerspectiveCamera) return (2 * distance * Math.tan((c.fov * Math.PI) / 360)) / rect.height;
    return (c.top - c.bottom) / c.zoom / rect.height;
  }

  clipped(point) {
    const plane = this.view.clipPlane;
    return !!plane && plane.distanceToPoint(point) < 0;
  }

  // The nearest visible face under the pointer: {point, normal (unit, world), instance,
  // distance} or null. The normal is the surface's own where the geometry carries normals.
  face(clientX, clientY) {
    const { raycaster } = this.ray(clientX, clientY);
    const meshes = [...this.view.reps.values()].map((e) => e.mesh).filter((m) => m && m.visible && m.count);
    for (const hit of raycaster.intersectObjects(meshes, false)) {
      if (this.clipped(hit.point)) continue;
      const e = hit.object.userData.entry;
      const instance = hit.instanceId !== undefined ? e.visible[hit.instanceId] : null;
      if (!instance) continue;
      return { point: hit.point.clone(), normal: this.normalAt(e, hit.face, instance.matrix), instance, distance: hit.distance };
    }
    return null;
  }

  normalAt(entry, face, matrix) {
    const normals = entry.data.faces.normals;
    const n = new Vector3();
    if (normals) {
      for (const i of [face.a, face.b, face.c]) n.add(new Vector3(normals[i * 3], normals[i * 3 + 1], normals[i * 3 + 2]));
    }
    if (n.lengthSq() < 1e-12) n.copy(face.normal);
    return n.applyMatrix3(new Matrix3().getNormalMatrix(matrix)).normalize();
  }

  // The CAD edge nearest the pointer within EDGE_PX that no face hides: {instance, entry, edge
  // (its index in the representation), point (nearest on it), snap: {point, vertex (an end of
  // the edge), px}} or null.
  edge(clientX, clientY) {
    const { raycaster, rect } = this.ray(clientX, clientY);
    const front = this.face(clientX, clientY);
    // Edges lie on the faces' borders: they may be a little behind the face the ray meets.
    const slack = (this.view.radius || 1) * 0.004;
    const limit = front ? front.distance + slack : Infinity;
    const eye = raycaster.ray.origin;
    let best = null;
    const sphere = new Sphere();
    const a = new Vector3();
    const b = new Vector3();
    for (const e of this.view.reps.values()) {
      const edges = e.data && e.data.edges;
      if (!edges || !edges.starts || !e.mesh || !e.visible || !e.edges || !e.edges.visible) continue;
      const bounds = e.mesh.geometry.boundingSphere;
      if (!bounds || bounds.radius < 0) continue;
      for (const instance of e.visible) {
        sphere.copy(bounds).applyMatrix4(instance.matrix);
        sphere.radius += this.pixelSize(sphere.center.distanceTo(eye), rect) * EDGE_PX;
        if (raycaster.ray.distanceSqToPoint(sphere.center) > sphere.radius * sphere.radius) continue;
        const screen = (i, out) => {
          out.set(edges.positions[i * 3], edges.positions[i * 3 + 1], edges.positions[i * 3 + 2]).applyMatrix4(instance.matrix);
          return this.toScreen(out, rect);
        };
        for (let k = 0; k < edges.polylines; ++k) {
          for (let s = edges.starts[k]; s < edges.starts[k + 1]; ++s) {
            const pa = screen(edges.indices[s * 2], a);
            const pb = screen(edges.indices[s * 2 + 1], b);
            if (pa.behind || pb.behind) continue;
            const t = segmentParameter(clientX, clientY, pa, pb);
            const px = Math.hypot(pa.x + (pb.x - pa.x) * t - clientX, pa.y + (pb.y - pa.y) * t - clientY);
            if (px > EDGE_PX || (best && px >= best.px)) continue;
            const point = a.clone().lerp(b, t);
            if (this.clipped(point) || point.distanceTo(eye) > limit) continue;
            best = { instance, entry: e, edge: k, point, px };
          }
        }
      }
    }
    if (best) best.snap = this.snap(best, clientX, clientY, rect);
    return best;
  }

  // The point of the picked edge's polyline nearest the pointer, if within SNAP_PX.
  snap(pick, clientX, clientY, rect) {
    const points = edgePoints(pick.entry, pick.edge, pick.instance.matrix);
    let best = null;
    points.forEach((p, i) => {
      const s = this.toScreen(p, rect);
      const px = Math.hypot(s.x - clientX, s.y - clientY);
      if (px <= SNAP_PX && (!best || px < best.px)) best = { point: p, vertex: i === 0 || i === points.length - 1, px };
    });
    return best;
  }
}

// The points of one CAD edge's polyline, in world coordinates.
export function edgePoints(entry, edge, matrix) {
  const { positions, indices, starts } = entry.data.edges;
  const at = (i) => new Vector3(positions[i * 3], positions[i * 3 + 1], positions[i * 3 + 2]).applyMatrix4(matrix);
  const out = [];
  for (let s = starts[edge]; s < starts[edge + 1]; ++s) {
    if (s === starts[edge]) out.push(at(indices[s * 2]));
    out.push(at(indices[s * 2 + 1]));
  }
  return out;
}

// Where on the screen segment a..b the point (x, y) is nearest, as 0..1.
function segmentParameter(x, y, a, b) {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const length = dx * dx + dy * dy;
  if (length < 1e-12) return 0;
  return Math.min(1, Math.max(0, ((x - a.x) * dx + (y - a.y) * dy) / length));
}
