// Decoder of the geometry byte format of the stream's `build` messages (docs/rpc-api.md):
// a run of representations, each a run of faces and edges sections. Every representation
// becomes flat typed arrays ready for GPU buffers: one vertex array for its triangles (the
// faces sections of all its blocks joined), the triangle indices grouped by front material,
// and the CAD edges as line segments.

const REP_START = 100;
const FACES = 50;
const EDGES = 51;
const POSITIONS = 10;
const NORMALS = 11;

export class GeometryFormatError extends Error {}

class Reader {
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = 0;
    this.wholes = new Map();
  }
  need(n, what) {
    if (this.pos + n > this.view.byteLength) {
      throw new GeometryFormatError(`${what} at byte ${this.pos} runs past the end (${this.view.byteLength} bytes)`);
    }
  }
  u16(what) {
    this.need(2, what);
    const v = this.view.getUint16(this.pos, true);
    this.pos += 2;
    return v;
  }
  u32(what) {
    this.need(4, what);
    const v = this.view.getUint32(this.pos, true);
    this.pos += 4;
    return v;
  }
  // `count` little-endian 32-bit values at the current position, as {v, o, n}: the values are
  // v[o] .. v[o + n - 1] of a typed array over all the bytes (over a copy of them shifted to
  // alignment where they are not aligned; one copy for each of the three misalignments at
  // most). The representation's arrays are joined from these; making an array for each of the
  // many small items cost more than the decoding itself.
  words(Type, count, what) {
    this.need(count * 4, what);
    const rel = this.pos;
    const abs = this.view.byteOffset + rel;
    const key = `${Type.name}${rel % 4}`;
    let whole = this.wholes.get(key);
    if (!whole) {
      if (abs % 4 === 0) {
        whole = { v: new Type(this.view.buffer, 0, Math.floor(this.view.buffer.byteLength / 4)), shift: this.view.byteOffset };
      } else {
        // The platform is little-endian, as every browser's is.
        const pad = (4 - (rel % 4)) % 4;
        const copy = new Uint8Array(this.bytes.length + 4);
        copy.set(this.bytes, pad);
        whole = { v: new Type(copy.buffer, 0, Math.floor(copy.length / 4)), shift: pad };
      }
      this.wholes.set(key, whole);
    }
    this.pos += count * 4;
    return { v: whole.v, o: (whole.shift + rel) / 4, n: count };
  }
  expect(value, what) {
    const at = this.pos;
    const got = this.u16(what);
    if (got !== value) throw new GeometryFormatError(`${what}: expected ${value} at byte ${at}, found ${got}`);
  }
}

// One section: its attributes (positions, normals; others skipped) and its items (faces or
// edges, by `itemTag`), up to the closing u16 2.
function readSection(r, itemTag) {
  let positions = null;
  let normals = null;
  const items = [];
  for (;;) {
    const at = r.pos;
    const tag = r.u16('section item');
    if (tag === 2) break;
    if (tag === itemTag) {
      const n = r.u32('index count');
      const a = r.u16('material or style');
      const b = itemTag === FACES ? r.u16('back material') : 0;
      items.push({ indices: r.words(Uint32Array, n, 'indices'), a, b });
    } else if (tag === FACES || tag === EDGES) {
      throw new GeometryFormatError(`unexpected item ${tag} at byte ${at}`);
    } else {
      const length = r.u32('attribute length');
      if (length % 4 !== 0) throw new GeometryFormatError(`attribute ${tag} at byte ${at} has ${length} bytes`);
      const values = r.words(Float32Array, length / 4, 'attribute values');
      if (tag === POSITIONS) positions = values;
      else if (tag === NORMALS) normals = values;
    }
  }
  const vertices = positions ? Math.floor(positions.n / 3) : 0;
  for (const { indices: { v, o, n } } of items) {
    for (let k = o; k < o + n; ++k) {
      if (v[k] >= vertices) throw new GeometryFormatError(`index ${v[k]} past the ${vertices} vertices of its section`);
    }
  }
  return { positions, normals, vertices, items };
}

// The first `count` values of each part ({v, o}), one after another.
function joinFloats(parts, count, total) {
  const out = new Float32Array(total);
  let at = 0;
  parts.forEach((p, i) => {
    out.set(p.v.subarray(p.o, p.o + count[i]), at);
    at += count[i];
  });
  return out;
}

// Joins the faces sections of one representation: vertices appended, indices shifted, faces
// bucketed by front material so that each material is one draw range.
function buildFaces(sections) {
  let vertices = 0;
  let hasNormals = sections.length > 0;
  for (const s of sections) {
    vertices += s.vertices;
    if (!s.normals || s.normals.n < s.vertices * 3) hasNormals = false;
  }
  const counts = sections.map((s) => s.vertices * 3);
  const positions = joinFloats(sections.map((s) => s.positions), counts, vertices * 3);
  const normals = hasNormals ? joinFloats(sections.map((s) => s.normals), counts, vertices * 3) : null;
  const buckets = new Map();  // material -> [{indices, base}]
  let indexCount = 0;
  let base = 0;
  for (const s of sections) {
    for (const f of s.items) {
      const usable = f.indices.n - (f.indices.n % 3);
      if (!usable) continue;
      if (!buckets.has(f.a)) buckets.set(f.a, []);
      buckets.get(f.a).push({ indices: f.indices, usable, base });
      indexCount += usable;
    }
    base += s.vertices;
  }
  const indices = new Uint32Array(indexCount);
  const groups = [];
  let at = 0;
  for (const [material, list] of [...buckets].sort((x, y) => x[0] - y[0])) {
    const start = at;
    for (const { indices: { v, o }, usable, base: b } of list) {
      for (let i = o; i < o + usable; ++i) indices[at++] = v[i] + b;
    }
    groups.push({ start, count: at - start, material });
  }
  return { positions, normals, indices, groups };
}

// Edges sections: polylines turned into segment pairs over one joined vertex array.
function buildEdges(sections) {
  let vertices = 0;
  let segments = 0;
  for (const s of sections) {
    vertices += s.vertices;
    for (const e of s.items) segments += Math.max(0, e.indices.n - 1);
  }
  const positions = joinFloats(sections.map((s) => s.positions), sections.map((s) => s.vertices * 3), vertices * 3);
  const indices = new Uint32Array(segments * 2);
  // starts[k]: the first segment of CAD edge k; starts[polylines] = segments. The measure tool
  // reads whole edges from it.
  const polylines = sections.reduce((n, s) => n + s.items.length, 0);
  const starts = new Uint32Array(polylines + 1);
  let edge = 0;
  let at = 0;
  let base = 0;
  for (const s of sections) {
    for (const { indices: { v, o, n } } of s.items) {
      starts[edge++] = at / 2;
      for (let i = o + 1; i < o + n; ++i) {
        indices[at++] = v[i - 1] + base;
        indices[at++] = v[i] + base;
      }
    }
    base += s.vertices;
  }
  starts[polylines] = at / 2;
  return { positions, indices, starts, polylines };
}

// Decodes one `build` message. Answers one entry per representation, in order:
// { faces: {positions, normals|null, indices, groups:[{start,count,material}]},
//   edges: {positions, indices, starts, polylines}, triangles, bytes }.
// Throws GeometryFormatError on bytes that do not follow the format.
export function decodeRepresentations(bytes) {
  const r = new Reader(bytes);
  const out = [];
  while (r.pos < r.view.byteLength) {
    const start = r.pos;
    r.expect(1, 'start of a representation');
    r.expect(REP_START, 'start of a representation');
    const faces = [];
    const edges = [];
    for (;;) {
      const at = r.pos;
      const tag = r.u16('representation item');
      if (tag === 2) break;
      if (tag !== 1) throw new GeometryFormatError(`unexpected ${tag} at byte ${at} in a representation`);
      const kind = r.u16('section kind');
      if (kind === FACES) {
        const s = readSection(r, FACES);
        if (s.vertices > 0) faces.push(s);
      } else if (kind === EDGES) {
        const s = readSection(r, EDGES);
        if (s.vertices > 0) edges.push(s);
      } else {
        throw new GeometryFormatError(`unknown section ${kind} at byte ${at + 2}`);
      }
    }
    const f = buildFaces(faces);
    out.push({ faces: f, edges: buildEdges(edges), triangles: f.indices.length / 3, bytes: r.pos - start });
  }
  return out;
}

// The buffers of a decoded representation, for postMessage's transfer list.
export function transferables(rep) {
  const list = [rep.faces.positions.buffer, rep.faces.indices.buffer, rep.edges.positions.buffer, rep.edges.indices.buffer,
    rep.edges.starts.buffer];
  if (rep.faces.normals) list.push(rep.faces.normals.buffer);
  return list;
}
