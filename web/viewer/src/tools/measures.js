// The arithmetic of the measure tool, on world points (three.js Vector3): polyline lengths,
// the circle through a CAD edge's points, and the angles between faces and edges.
import { Vector3 } from 'three';

// A circle's points may stray this share of its radius from it (float positions).
const CIRCLE_TOLERANCE = 1e-4;

export function polylineLength(points) {
  let length = 0;
  for (let i = 1; i < points.length; ++i) length += points[i].distanceTo(points[i - 1]);
  return length;
}

// The circle (or arc) every point lies on: {centre, radius, normal, sweep (radians)}, or null
// when the points are not on one circle. A CAD edge's polyline points lie on its curve, so
// the radius is the curve's own, not the polygon's.
export function fitCircle(points) {
  const n = points.length;
  if (n < 3) return null;
  const p0 = points[0];
  const a = points[Math.floor(n / 3)].clone().sub(p0);
  const b = points[Math.floor((2 * n) / 3)].clone().sub(p0);
  const c = new Vector3().crossVectors(a, b);
  const c2 = c.lengthSq();
  if (c2 < 1e-10 * a.lengthSq() * b.lengthSq() || c2 === 0) return null;  // in a line, or all but
  const centre = new Vector3().crossVectors(b, c).multiplyScalar(a.lengthSq())
    .add(new Vector3().crossVectors(c, a).multiplyScalar(b.lengthSq()))
    .multiplyScalar(1 / (2 * c2)).add(p0);
  const normal = c.normalize();
  let radius = 0;
  for (const p of points) radius += p.distanceTo(centre);
  radius /= n;
  let sweep = 0;
  for (let i = 0; i < n; ++i) {
    const d = points[i].clone().sub(centre);
    if (Math.abs(d.length() - radius) > CIRCLE_TOLERANCE * radius || Math.abs(d.dot(normal)) > CIRCLE_TOLERANCE * radius) return null;
    if (i) sweep += d.angleTo(points[i - 1].clone().sub(centre));
  }
  return { centre, radius, normal, sweep };
}

// A CAD edge: its length and, when it is a circle or an arc, the circle. An arc's length is
// its radius times its sweep (the polyline's chords are a little shorter).
export function edgeMeasures(points) {
  const circle = fitCircle(points);
  const length = circle ? circle.radius * circle.sweep : polylineLength(points);
  const straight = !circle && points.length >= 2
    && Math.abs(polylineLength(points) - points[0].distanceTo(points[points.length - 1])) < 1e-9 * polylineLength(points) + 1e-12;
  return { length, circle, straight };
}

export const degrees = (radians) => (radians * 180) / Math.PI;

// An angle between two picks, each {normal} (a face) or {direction, ends} (an edge; ends: its
// two end points), in degrees. Faces: the angle between their normals. Edges that meet: the
// angle between them at the shared end; edges that do not: the acute angle between their lines.
// A face and an edge: the angle between the edge and the face's plane.
export function angleBetween(p, q, tolerance = 1e-6) {
  if (p.normal && q.normal) return degrees(p.normal.angleTo(q.normal));
  if (p.direction && q.direction) {
    const shared = sharedEnd(p.ends, q.ends, tolerance);
    if (shared) return degrees(awayFrom(p, shared).angleTo(awayFrom(q, shared)));
    const a = degrees(p.direction.angleTo(q.direction));
    return Math.min(a, 180 - a);
  }
  const face = p.normal ? p : q;
  const edge = p.normal ? q : p;
  const a = degrees(face.normal.angleTo(edge.direction));
  return Math.abs(90 - a);
}

function sharedEnd(a, b, tolerance) {
  for (const x of a) for (const y of b) if (x.distanceTo(y) <= tolerance) return x;
  return null;
}

// The edge's direction pointing away from its end `end`.
function awayFrom(edge, end) {
  const [first, last] = edge.ends;
  return first.distanceTo(end) <= last.distanceTo(end) ? edge.direction.clone() : edge.direction.clone().negate();
}

// 6 significant digits, without trailing zeros: 25 -> "25", 3.14159265 -> "3.14159".
export function formatNumber(value) {
  if (!isFinite(value)) return String(value);
  const text = Math.abs(value) >= 1e6 ? value.toFixed(0) : value.toPrecision(6);
  return text.includes('.') && !text.includes('e') ? text.replace(/\.?0+$/, '') : text;
}
