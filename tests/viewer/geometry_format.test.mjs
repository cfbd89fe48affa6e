// The page's decoder of the stream's geometry bytes and its gRPC-web client, under Node's test
// runner: the documented worked example, refusals of damaged bytes, and the bytes the real
// service streams for real CAD files, compared with the cache files read by Go's encoding/gob.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { existsSync } from 'node:fs';
import { Service, sourceDir, occtData, sample, gobcheck, gobDecode, geomPath } from './service.mjs';

const web = join(sourceDir, 'web', 'viewer');
const { decodeRepresentations, GeometryFormatError } = await import(join(web, 'src', 'geometry.js'));
const { ViewerApi, createProtocol, rpcBase } = await import(join(web, 'src', 'api.js'));
const { FrameParser, frameMessage, parseTrailers, GrpcError } = await import(join(web, 'src', 'grpcweb.js'));
const { loadDescriptor } = await import(join(web, 'protocol.mjs'));

const hex = (text) => Uint8Array.from(text.trim().split(/\s+/).map((h) => parseInt(h, 16)));

// The worked example of docs/rpc-api.md: one triangle with material 0 and one edge of style 1.
const example = hex(`
01 00 64 00
01 00 32 00
0a 00 24 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00
00 00 80 3f 00 00 00 00 00 00 00 00
00 00 00 00 00 00 80 3f 00 00 00 00
32 00 03 00 00 00 00 00 00 00
00 00 00 00 01 00 00 00 02 00 00 00
02 00
01 00 33 00
0a 00 18 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00
00 00 80 3f 00 00 00 00 00 00 00 00
33 00 02 00 00 00 01 00
00 00 00 00 01 00 00 00
02 00
02 00`);

describe('geometry byte format', () => {
  test('the documented example decodes to one triangle and one edge', () => {
    assert.equal(example.length, 128);
    const [rep, ...rest] = decodeRepresentations(example);
    assert.equal(rest.length, 0);
    assert.deepEqual([...rep.faces.positions], [0, 0, 0, 1, 0, 0, 0, 1, 0]);
    assert.equal(rep.faces.normals, null);
    assert.deepEqual([...rep.faces.indices], [0, 1, 2]);
    assert.deepEqual(rep.faces.groups, [{ start: 0, count: 3, material: 0 }]);
    assert.equal(rep.triangles, 1);
    assert.deepEqual([...rep.edges.positions], [0, 0, 0, 1, 0, 0]);
    assert.deepEqual([...rep.edges.indices], [0, 1]);
    assert.equal(rep.edges.polylines, 1);
    assert.deepEqual([...rep.edges.starts], [0, 1]);
    assert.equal(rep.bytes, 128);
  });

  test('representations follow each other, at any byte offset', () => {
    const empty = hex('01 00 64 00 02 00');
    const joined = new Uint8Array(1 + empty.length + example.length + example.length);
    joined.set(empty, 1);
    joined.set(example, 1 + empty.length);
    joined.set(example, 1 + empty.length + example.length);
    const reps = decodeRepresentations(joined.subarray(1));  // odd offset: unaligned values
    assert.deepEqual(reps.map((r) => [r.triangles, r.edges.indices.length / 2, r.bytes]), [[0, 0, 6], [1, 1, 128], [1, 1, 128]]);
    assert.deepEqual([...reps[2].faces.positions], [0, 0, 0, 1, 0, 0, 0, 1, 0]);
  });

  test('blocks of a representation are joined, indices shifted, faces grouped by material', () => {
    const u16 = (v) => [v & 255, v >> 8];
    const u32 = (v) => [v & 255, (v >> 8) & 255, (v >> 16) & 255, v >>> 24];
    const f32 = (v) => [...new Uint8Array(new Float32Array([v]).buffer)];
    const faces = (vertices, list) => [
      ...u16(1), ...u16(50),
      ...u16(10), ...u32(vertices.length * 4), ...vertices.flatMap(f32),
      ...u16(11), ...u32(vertices.length * 4), ...vertices.map(() => 0.5).flatMap(f32),
      ...u16(12), ...u32(8), ...[7, 7].flatMap(f32),  // another attribute: skipped
      ...list.flatMap(([material, idx]) => [...u16(50), ...u32(idx.length), ...u16(material), ...u16(0), ...idx.flatMap(u32)]),
      ...u16(2)];
    const bytes = Uint8Array.from([
      ...u16(1), ...u16(100),
      ...faces([0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0], [[1, [0, 1, 2]], [0, [1, 3, 2]]]),
      ...faces([5, 5, 5, 6, 5, 5, 5, 6, 5], [[1, [2, 1, 0, 0]]]),  // a stray fourth index is no triangle
      ...u16(2)]);
    const [rep] = decodeRepresentations(bytes);
    assert.equal(rep.faces.positions.length, 21);
    assert.equal(rep.faces.normals.length, 21);
    assert.deepEqual(rep.faces.groups, [{ start: 0, count: 3, material: 0 }, { start: 3, count: 6, material: 1 }]);
    assert.deepEqual([...rep.faces.indices], [1, 3, 2, 0, 1, 2, 6, 5, 4]);
    assert.equal(rep.triangles, 3);
  });

  // Each case damages the example; the decoder refuses it with a GeometryFormatError.
  const damaged = [
    ['cut inside the positions', (b) => b.slice(0, 30)],
    ['cut before the end of the representation', (b) => b.slice(0, 126)],
    ['no representation start', (b) => { const c = b.slice(); c[2] = 0x65; return c; }],
    ['unknown section kind', (b) => { const c = b.slice(); c[6] = 0x34; return c; }],
    ['index past the vertices', (b) => { const c = b.slice(); c[70] = 3; return c; }],
    ['attribute length not a multiple of four', (b) => { const c = b.slice(); c[10] = 0x23; return c; }],
    ['an edge inside a faces section', (b) => { const c = b.slice(); c[50] = 0x33; return c; }],
  ];
  for (const [name, damage] of damaged) {
    test(`refuses: ${name}`, () => assert.throws(() => decodeRepresentations(damage(example)), GeometryFormatError));
  }
  test('every cut of the example is refused', () => {
    for (let n = 1; n < example.length; ++n) {
      assert.throws(() => decodeRepresentations(example.slice(0, n)), GeometryFormatError, `cut at ${n}`);
    }
  });
});

describe('gRPC-web framing', () => {
  test('frames split across pieces come out whole, trailers apart', () => {
    const one = frameMessage(Uint8Array.from([1, 2, 3]));
    const trailer = new TextEncoder().encode('grpc-status: 2\r\ngrpc-message: Session%20is%20not%20found\r\n');
    const t = new Uint8Array(5 + trailer.length);
    t[0] = 0x80;
    new DataView(t.buffer).setUint32(1, trailer.length);
    t.set(trailer, 5);
    const all = Uint8Array.from([...one, ...frameMessage(new Uint8Array(0)), ...t]);
    for (let cut = 0; cut <= all.length; ++cut) {
      const p = new FrameParser();
      const frames = [...p.push(all.slice(0, cut)), ...p.push(all.slice(cut))];
      assert.deepEqual(frames.map((f) => [f.trailer, f.data.length]), [[false, 3], [false, 0], [true, trailer.length]]);
      assert.equal(p.pending, 0);
    }
    const map = parseTrailers(t.subarray(5));
    assert.equal(map.get('grpc-status'), '2');
  });

  test('the RPC address comes from the settings, a wildcard host from the page', () => {
    assert.equal(rpcBase({ host: '0.0.0.0', port: 12345, tls: false }, 'cad.example'), 'http://cad.example:12345/wrpc');
    assert.equal(rpcBase({ host: '', port: 1, tls: true }, 'localhost'), 'https://localhost:1/wrpc');
    assert.equal(rpcBase({ host: '10.1.2.3', port: 8, tls: false }, 'x'), 'http://10.1.2.3:8/wrpc');
    assert.equal(rpcBase({ host: '::1', port: 8, tls: false }, 'x'), 'http://[::1]:8/wrpc');
  });
});

describe('bytes streamed by the service', { timeout: 600000 }, () => {
  const service = new Service({
    name: 'viewer-bytes',
    models: {
      'screw.step': join(occtData, 'step', 'screw.step'),
      'linkrods.step': join(occtData, 'step', 'linkrods.step'),
      'engine.glb': sample('gltf', '2CylinderEngine.glb'),
    },
  });
  const protocol = createProtocol(loadDescriptor(join(sourceDir, 'proto')));
  let api;
  let structures;
  const streamed = new Map();  // rep uuid -> {materials, rep}
  let batches = 0;

  before(async () => {
    await service.start();
    const paths = ['screw.step', 'linkrods.step', 'engine.glb'];
    await Promise.all(paths.map((p) => service.cache(p)));
    const ws = (await service.rest('POST', '/v1/sessions/workspaces')).json.uuid;
    api = new ViewerApi(service.rpc, protocol);
    await api.connect();
    const init = await api.initWorkspace(ws);
    let stamp = init.timestamp;
    const appended = await service.rest('POST', `/v1/sessions/workspaces/${ws}/models`, { models: paths.map((p) => 'local://' + p) });
    assert.equal(appended.status, 200);
    const models = new Set(init.models);
    while (models.size < paths.length) {
      const answer = await api.sync(stamp, 60000);
      stamp = answer.timestamp;
      for (const d of answer.data) for (const u of d.update) for (const m of u.appendModels?.uuids || []) models.add(m);
    }
    structures = await api.modelStructure([...models], ws);
    const reps = new Set();
    const visit = (n) => {
      for (const rd of n.repDataList) reps.add(rd.representation);
      n.nodes.forEach(visit);
    };
    structures.forEach((m) => visit(m.root));
    await api.stream('bytes-test', [...reps], (objects, bytes) => {
      batches++;
      const decoded = decodeRepresentations(bytes);
      assert.equal(decoded.length, objects.length, 'one encoding per named representation');
      objects.forEach((o, i) => {
        assert.ok(!streamed.has(o.uuid), `${o.uuid} arrives once`);
        streamed.set(o.uuid, { materials: o.materials, rep: decoded[i] });
      });
    });
    assert.equal(streamed.size, reps.size, 'every representation arrives');
  });
  after(() => service.stop());

  test('every representation has triangles, normals for each vertex and edges', () => {
    assert.equal(structures.length, 3);
    let triangles = 0;
    for (const [uuid, { rep }] of streamed) {
      assert.ok(rep.triangles > 0, `${uuid} has triangles`);
      assert.ok(rep.faces.normals, `${uuid} has normals`);
      assert.equal(rep.faces.normals.length, rep.faces.positions.length);
      for (const v of rep.faces.positions) assert.ok(Number.isFinite(v));
      triangles += rep.triangles;
    }
    assert.ok(triangles > 10000, `${triangles} triangles`);
    // The STEP files come with CAD edges.
    assert.ok([...streamed.values()].some(({ rep }) => rep.edges.indices.length > 0));
  });

  test('the decoded arrays equal the cache files read with Go encoding/gob', (t) => {
    const binary = gobcheck();
    if (!binary) return t.skip('no Go toolchain');
    const bits = (values) => [...new Uint32Array(Float32Array.from(values).buffer)];
    for (const [uuid, { materials, rep }] of streamed) {
      const file = geomPath(service.cacheDir, uuid);
      assert.ok(existsSync(file), file);
      const cached = gobDecode(binary, 'geom', file);
      assert.deepEqual(materials, cached.Materials || []);
      const positions = [];
      const normals = [];
      const byMaterial = new Map();
      let edgeSegments = 0;
      let base = 0;
      for (const g of cached.Geoms || []) {
        const attr = (list, kind) => (list || []).find((a) => a.VisionType === kind && a.Data)?.Data || [];
        const p = attr(g.FacesAttrs, 0);
        const faces = (g.Faces || []).filter((f) => f.Indices);
        if (faces.length && p.length) {
          positions.push(...p);
          normals.push(...attr(g.FacesAttrs, 1));
          for (const f of faces) {
            const list = byMaterial.get(f.Front_material) || [];
            const usable = f.Indices.length - (f.Indices.length % 3);
            list.push(...f.Indices.slice(0, usable).map((i) => i + base));
            byMaterial.set(f.Front_material, list);
          }
          base += p.length / 3;
        }
        for (const e of g.Edges || []) if (e.Indices) edgeSegments += Math.max(0, e.Indices.length - 1);
      }
      assert.deepEqual(bits(rep.faces.positions), positions, `${uuid} positions`);
      assert.deepEqual(bits(rep.faces.normals), normals, `${uuid} normals`);
      const expected = [...byMaterial].sort((a, b) => a[0] - b[0]).flatMap(([, list]) => list);
      assert.deepEqual([...rep.faces.indices], expected, `${uuid} triangles`);
      assert.equal(rep.edges.indices.length / 2, edgeSegments, `${uuid} edge segments`);
    }
  });

  test('a call without the token is refused with the service\'s message', async () => {
    const stranger = new ViewerApi(service.rpc, protocol);
    await assert.rejects(stranger.modelStructure([structures[0].uuid], ''), (e) => e instanceof GrpcError &&
      e.code === 2 && e.message === 'Session is not found');
  });
});
