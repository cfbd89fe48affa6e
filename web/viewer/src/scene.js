// The 3D view: every representation is one GPU geometry drawn with instancing at all its
// placements (faces as an InstancedMesh, CAD edges as instanced line segments sharing the same
// instance matrices); cameras, orbit controls, lights, section plane and picking.
import {
  Box3, BufferAttribute, BufferGeometry, Color, DirectionalLight, DoubleSide, DynamicDrawUsage, Group,
  HemisphereLight, InstancedBufferGeometry, InstancedMesh, LineSegments, MathUtils, Matrix4,
  Mesh, MeshBasicMaterial, MeshPhongMaterial, OrthographicCamera, PerspectiveCamera, Plane, PlaneGeometry, Raycaster,
  SRGBColorSpace, Scene, ShaderMaterial, Vector2, Vector3, WebGLRenderTarget, WebGLRenderer,
} from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { SectionCaps } from './tools/caps.js';

const BACKGROUND = 0xeef1f5;
const DEFAULT_COLOR = [0.74, 0.77, 0.81];
const HIGHLIGHT = 0xff8a1f;
// A still view is drawn again, smoothed (multisampled), this long after its last change.
const SMOOTH_AFTER_MS = 150;
// The time the first smoothing gives the GPU process to compile its programs.
const SMOOTH_PREPARE_MS = 400;

// Packed 0xAABBGGRR, red in the low byte.
export function unpackColor(packed) {
  const v = packed >>> 0;
  return { r: (v & 0xff) / 255, g: ((v >>> 8) & 0xff) / 255, b: ((v >>> 16) & 0xff) / 255, a: ((v >>> 24) & 0xff) / 255 };
}

function matrixOf(numbers) {
  const m = new Matrix4();
  if (numbers && numbers.length === 16) m.fromArray(numbers);  // column order, as three.js stores it
  return m;
}

const edgeVertexShader = `
#include <common>
#include <clipping_planes_pars_vertex>
attribute mat4 edgeMatrix;
void main() {
  vec4 mvPosition = modelViewMatrix * edgeMatrix * vec4(position, 1.0);
  gl_Position = projectionMatrix * mvPosition;
  #include <clipping_planes_vertex>
}`;
const edgeFragmentShader = `
uniform vec3 color;
#include <clipping_planes_pars_fragment>
void main() {
  #include <clipping_planes_fragment>
  gl_FragColor = vec4(color, 1.0);
}`;

export class ViewerScene {
  constructor(canvas) {
    this.canvas = canvas;
    // No multisampling on the canvas: a software rasteriser takes two to three times as long
    // per frame with it. Frames while the view moves or geometry arrives are drawn directly;
    // once the view is still it is drawn again into a multisampled target and copied to the
    // canvas (`smoothFrame`).
    // The canvas has its final size before the context is made: resizing the drawing buffer
    // right after costs as much again.
    const ratio = Math.min(window.devicePixelRatio || 1, 2);
    canvas.width = Math.max(1, Math.floor(canvas.parentElement.clientWidth * ratio));
    canvas.height = Math.max(1, Math.floor(canvas.parentElement.clientHeight * ratio));
    // A stencil buffer for the section's caps.
    this.renderer = new WebGLRenderer({ canvas, antialias: false, stencil: true, powerPreference: 'high-performance' });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    this.renderer.localClippingEnabled = true;
    // Reading the compiler's logs after each link waits for the GPU process; the browser
    // reports failed programs itself.
    this.renderer.debug.checkShaderErrors = false;
    // Asked now, while the GPU process is idle, instead of when the first texture is made.
    this.renderer.extensions.has('EXT_texture_filter_anisotropic');
    this.scene = new Scene();
    this.scene.background = new Color(BACKGROUND);
    this.root = new Group();
    this.scene.add(this.root);

    this.perspective = new PerspectiveCamera(40, 1, 0.01, 1000);
    this.orthographic = new OrthographicCamera(-1, 1, 1, -1, -1000, 1000);
    for (const c of [this.perspective, this.orthographic]) {
      c.up.set(0, 0, 1);
      c.position.set(1, -1, 1);
      this.scene.add(c);
    }
    this.camera = this.perspective;
    this.scene.add(new HemisphereLight(0xffffff, 0x9aa0aa, 2.3));
    for (const c of [this.perspective, this.orthographic]) {
      const key = new DirectionalLight(0xffffff, 1.6);
      key.position.set(0.5, 1, 1.5);  // above and to the left of the eye
      c.add(key);
      c.add(key.target);
      key.target.position.set(0, 0, -1);
    }

    this.controls = new OrbitControls(this.camera, canvas);
    this.controls.enableDamping = false;
    this.controls.screenSpacePanning = true;
    this.controls.addEventListener('change', () => this.requestRender());
    this.controls.addEventListener('start', () => this.setInteracting(true));
    this.controls.addEventListener('end', () => this.setInteracting(false));
    // While the view moves, frames that come slowly are drawn at a lower resolution (software
    // rasterisers, large models); the still view is always drawn at full resolution.
    this.interacting = false;
    this.held = true;
    this.motionScale = 1;
    this.lastFrame = 0;

    this.reps = new Map();       // representation uuid -> entry
    this.materials = new Map();  // material uuid -> three.js material
    this.defaultMaterial = this.makeMaterial();
    this.defaultMaterial.color.setRGB(...DEFAULT_COLOR, SRGBColorSpace);
    this.edgeMaterial = new ShaderMaterial({
      vertexShader: edgeVertexShader,
      fragmentShader: edgeFragmentShader,
      uniforms: { color: { value: new Color(0x1d232b) } },
      clipping: true,
    });
    this.showEdges = true;
    this.clipPlane = null;
    this.selected = new Set();   // instances highlighted
    // The selection is drawn again over the faces, in one colour, by instanced meshes that
    // share the representations' geometry.
    this.highlightMaterial = new MeshPhongMaterial({
      color: HIGHLIGHT, emissive: 0x5a2400, specular: 0x333333, shininess: 40, side: DoubleSide,
    });
    this.highlights = new Group();
    this.scene.add(this.highlights);
    // Instances made see-through are drawn apart from their representation's mesh, after the
    // opaque ones, and are not picked.
    this.ghostMaterial = new MeshPhongMaterial({
      color: 0x8fa3b8, transparent: true, opacity: 0.22, depthWrite: false, side: DoubleSide,
    });
    this.ghosts = new Group();
    this.ghosts.renderOrder = 5;
    this.scene.add(this.ghosts);
    // Called after every frame drawn to the canvas (the axis triad).
    this.afterRender = [];
    this.caps = new SectionCaps(this);
    this.stats = { triangles: 0, instances: 0, drawnTriangles: 0, frames: 0 };
    this.onRender = null;

    this.smoothTarget = null;
    this.smoothTimer = 0;
    this.smoothed = false;
    this.loading = false;  // no smoothing while batches arrive

    this.resizeObserver = new ResizeObserver(() => this.resize());
    this.resizeObserver.observe(canvas.parentElement);
    this.resize();
  }

  // Lets go of the drawing: no more frames, the GPU's resources freed.
  close() {
    this.held = true;
    if (this.pending) cancelAnimationFrame(this.pending);
    this.pending = 0;
    this.cancelSmooth();
    this.resizeObserver.disconnect();
    this.controls.dispose();
    if (this.smoothTarget) this.smoothTarget.dispose();
    this.renderer.dispose();
  }

  // Compiles the programs of instanced faces and edges ahead of the first geometry and draws
  // with them once (a triangle of no area): the GPU process links a program when it is first
  // used and the page waits for it then, better before the first batch than after.
  warmUp() {
    const g = new BufferGeometry();
    g.setAttribute('position', new BufferAttribute(new Float32Array(9), 3));
    g.setAttribute('normal', new BufferAttribute(new Float32Array(9), 3));
    g.setIndex(new BufferAttribute(new Uint32Array([0, 1, 2]), 1));
    const faces = new InstancedMesh(g, this.defaultMaterial, 1);
    const eg = new InstancedBufferGeometry();
    eg.setAttribute('position', g.getAttribute('position'));
    eg.setIndex(new BufferAttribute(new Uint32Array([0, 1]), 1));
    eg.setAttribute('edgeMatrix', faces.instanceMatrix);
    const edges = new LineSegments(eg, this.edgeMaterial);
    const group = new Group();
    group.add(faces, edges);
    this.scene.add(group);
    try {
      this.renderer.render(this.scene, this.camera);
    } finally {
      this.scene.remove(group);
      g.dispose();
      eg.dispose();
      faces.dispose();
    }
  }

  // Issues the compilation of the scene's programs for the current target; where the browser
  // cannot tell when they are ready, the first draw with them waits for them.
  compile(scene, camera) {
    const r = this.renderer;
    return r.compileAsync ? r.compileAsync(scene, camera) : Promise.resolve(r.compile(scene, camera));
  }

  makeMaterial() {
    return new MeshPhongMaterial({
      color: 0xffffff,
      specular: 0x222222,
      shininess: 30,
      side: DoubleSide,
      polygonOffset: true,
      polygonOffsetFactor: 1,  // faces step back so that their edges win the depth test
      polygonOffsetUnits: 2,
      clippingPlanes: this.clipPlane ? [this.clipPlane] : null,
    });
  }

  material(uuid) {
    if (!uuid) return this.defaultMaterial;
    let m = this.materials.get(uuid);
    if (!m) {
      m = this.makeMaterial();
      m.color.setRGB(...DEFAULT_COLOR, SRGBColorSpace);
      this.materials.set(uuid, m);
    }
    return m;
  }

  // Materials as the load service answers them.
  setMaterials(list) {
    for (const item of list) {
      const m = this.material(item.uuid);
      const d = unpackColor(item.diffuse);
      m.color.setRGB(d.r, d.g, d.b, SRGBColorSpace);
      const s = unpackColor(item.specular);
      m.specular.setRGB(s.r * 0.5, s.g * 0.5, s.b * 0.5, SRGBColorSpace);
      m.shininess = Math.max(4, Math.min(item.shininess || 30, 128));
      const transparent = d.a > 0 && d.a < 0.999;
      if (transparent !== m.transparent) {
        m.transparent = transparent;
        m.opacity = transparent ? d.a : 1;
        m.depthWrite = !transparent;
        m.needsUpdate = true;
      }
    }
    this.requestRender();
  }

  entry(uuid) {
    let e = this.reps.get(uuid);
    if (!e) {
      e = { uuid, instances: [], data: null, mesh: null, edges: null, triangles: 0, capacity: 0, box: null };
      this.reps.set(uuid, e);
    }
    return e;
  }

  // Placements of a model: [{rep, node, matrix (Matrix4)}], each an instance with `model`.
  addInstances(instances) {
    const touched = new Set();
    for (const inst of instances) {
      const e = this.entry(inst.rep);
      inst.entry = e;
      inst.visible = inst.visible !== false;
      e.instances.push(inst);
      touched.add(e);
    }
    for (const e of touched) this.rebuild(e);
  }

  removeInstances(predicate) {
    for (const e of [...this.reps.values()]) {
      const kept = e.instances.filter((i) => !predicate(i));
      if (kept.length === e.instances.length) continue;
      for (const i of e.instances) if (predicate(i)) this.selected.delete(i);
      e.instances = kept;
      if (!kept.length) {
        this.dispose(e);
        this.reps.delete(e.uuid);
      } else {
        this.rebuild(e);
      }
    }
    this.updateStats();
    this.requestRender();
  }

  dispose(e) {
    this.caps.dispose(e);
    if (e.mesh) {
      this.root.remove(e.mesh);
      e.mesh.geometry.dispose();
      e.mesh.dispose();
    }
    if (e.edges) {
      this.root.remove(e.edges);
      e.edges.geometry.dispose();
    }
    e.mesh = null;
    e.edges = null;
    e.capacity = 0;
  }

  hasGeometry(uuid) {
    const e = this.reps.get(uuid);
    return !!(e && e.data);
  }

  // A decoded representation from the worker.
  setGeometry(uuid, materials, data) {
    const e = this.entry(uuid);
    e.data = data;
    e.materialUuids = materials;
    e.triangles = data.faces.indices.length / 3;
    this.dispose(e);
    this.rebuild(e);
  }

  // (Re)creates the representation's objects for its visible instances.
  rebuild(e) {
    if (!e.data) return;
    const visible = e.instances.filter((i) => i.visible && !i.ghost);
    if (!e.mesh || e.capacity < visible.length) {
      this.dispose(e);
      const capacity = Math.max(1, visible.length);
      const f = e.data.faces;
      const geometry = new BufferGeometry();
      geometry.setAttribute('position', new BufferAttribute(f.positions, 3));
      if (f.normals) geometry.setAttribute('normal', new BufferAttribute(f.normals, 3));
      geometry.setIndex(new BufferAttribute(f.indices, 1));
      if (!f.normals && f.indices.length) geometry.computeVertexNormals();
      geometry.computeBoundingBox();
      geometry.computeBoundingSphere();
      e.box = geometry.boundingBox;
      let material;
      if (f.groups.length > 1) {
        f.groups.forEach((g, i) => geometry.addGroup(g.start, g.count, i));
        material = f.groups.map((g) => this.material(e.materialUuids[g.material]));
      } else {
        material = this.material(f.groups.length ? e.materialUuids[f.groups[0].material] : null);
      }
      const mesh = new InstancedMesh(geometry, material, capacity);
      mesh.instanceMatrix.setUsage(DynamicDrawUsage);
      mesh.userData.entry = e;
      mesh.visible = f.indices.length > 0;
      this.root.add(mesh);
      e.mesh = mesh;
      e.capacity = capacity;
      if (e.data.edges.indices.length) {
        const eg = new InstancedBufferGeometry();
        eg.setAttribute('position', new BufferAttribute(e.data.edges.positions, 3));
        eg.setIndex(new BufferAttribute(e.data.edges.indices, 1));
        eg.setAttribute('edgeMatrix', mesh.instanceMatrix);  // one GPU buffer for both
        const lines = new LineSegments(eg, this.edgeMaterial);
        lines.frustumCulled = false;
        lines.visible = this.showEdges;
        this.root.add(lines);
        e.edges = lines;
      }
    }
    e.visible = visible;
    visible.forEach((inst, i) => {
      e.mesh.setMatrixAt(i, inst.matrix);
      inst.index = i;
    });
    for (const inst of e.instances) if (!inst.visible || inst.ghost) inst.index = -1;
    e.mesh.count = visible.length;
    e.mesh.instanceMatrix.needsUpdate = true;
    if (e.edges) e.edges.geometry.instanceCount = visible.length;
    e.mesh.computeBoundingSphere();
    this.drawSelection();
    if (this.ghosts.children.length || e.instances.some((i) => i.ghost)) this.drawGhosts();
    this.caps.rebuild(e);
    this.updateStats();
    this.requestRender();
  }

  // One instanced mesh per representation with selected, visible instances.
  drawSelection() {
    for (const m of this.highlights.children) m.dispose();
    this.highlights.clear();
    this.highlightTriangles = 0;
    const byEntry = new Map();
    for (const inst of this.selected) {
      const e = inst.entry;
      if (!e || !e.mesh || !inst.visible || inst.index < 0) continue;
      if (!byEntry.has(e)) byEntry.set(e, []);
      byEntry.get(e).push(inst);
    }
    for (const [e, list] of byEntry) {
      const mesh = new InstancedMesh(e.mesh.geometry, this.highlightMaterial, list.length);
      list.forEach((inst, i) => mesh.setMatrixAt(i, inst.matrix));
      mesh.computeBoundingSphere();
      mesh.raycast = () => {};
      this.highlights.add(mesh);
      this.highlightTriangles += e.triangles * list.length;
    }
    this.requestRender();
  }

  setVisible(instances, visible) {
    const touched = new Set();
    for (const i of instances) {
      if (i.visible !== visible) {
        i.visible = visible;
        touched.add(i.entry);
      }
    }
    for (const e of touched) this.rebuild(e);
  }

  // Draws the instances see-through (`on`) or as before.
  setGhost(instances, on) {
    const touched = new Set();
    for (const i of instances) {
      if (!!i.ghost !== on) {
        i.ghost = on;
        touched.add(i.entry);
      }
    }
    for (const e of touched) this.rebuild(e);
    this.drawGhosts();
  }

  drawGhosts() {
    for (const m of this.ghosts.children) m.dispose();
    this.ghosts.clear();
    for (const e of this.reps.values()) {
      if (!e.mesh) continue;
      const list = e.instances.filter((i) => i.ghost && i.visible);
      if (!list.length) continue;
      const mesh = new InstancedMesh(e.mesh.geometry, this.ghostMaterial, list.length);
      list.forEach((inst, i) => mesh.setMatrixAt(i, inst.matrix));
      mesh.computeBoundingSphere();
      mesh.raycast = () => {};
      mesh.renderOrder = 5;
      this.ghosts.add(mesh);
    }
    this.requestRender();
  }

  // The box of the given instances (visible or see-through ones with geometry).
  boxOf(instances) {
    const box = new Box3();
    for (const inst of instances) {
      const e = inst.entry;
      if (!e || !e.box || e.box.isEmpty() || !inst.visible) continue;
      box.union(e.box.clone().applyMatrix4(inst.matrix));
    }
    return box;
  }

  select(instances) {
    this.selected = new Set(instances);
    this.drawSelection();
  }

  updateStats() {
    let triangles = 0;
    let instances = 0;
    for (const e of this.reps.values()) {
      if (!e.data || !e.mesh) continue;
      triangles += e.triangles * e.mesh.count;
      instances += e.mesh.count;
    }
    this.stats.triangles = triangles;
    this.stats.instances = instances;
  }

  // The box of every visible instance with geometry.
  worldBox() {
    const box = new Box3();
    const b = new Box3();
    for (const e of this.reps.values()) {
      if (!e.box || !e.mesh || e.box.isEmpty()) continue;
      for (const inst of e.visible || []) box.union(b.copy(e.box).applyMatrix4(inst.matrix));
    }
    return box;
  }

  // Places the camera to see the whole box along `direction` (towards the eye); default the
  // current direction.
  fit(direction, box = this.worldBox()) {
    if (box.isEmpty()) return;
    const center = box.getCenter(new Vector3());
    const radius = Math.max(box.getSize(new Vector3()).length() / 2, 1e-6);
    const dir = direction ? direction.clone().normalize()
      : this.camera.position.clone().sub(this.controls.target).normalize();
    if (!isFinite(dir.x) || dir.lengthSq() === 0) dir.set(1, -1, 0.8).normalize();
    const fov = MathUtils.degToRad(this.perspective.fov);
    const aspect = this.perspective.aspect;
    const fit = Math.min(Math.tan(fov / 2), Math.tan(fov / 2) * aspect);
    const distance = radius / fit * 1.05;
    // Near and far planes enclose everything, also when the box is a part of it (a selection).
    const all = this.worldBox().union(box);
    this.center = all.getCenter(new Vector3());
    this.radius = Math.max(all.getSize(new Vector3()).length() / 2, radius);
    const depth = this.center.distanceTo(center.clone().addScaledVector(dir, distance));
    for (const c of [this.perspective, this.orthographic]) {
      c.position.copy(center).addScaledVector(dir, distance);
      c.near = Math.max(this.radius / 200, depth - this.radius * 1.2);
      c.far = depth + this.radius * 1.2;
      if (Math.abs(dir.z) > 0.999) c.up.set(0, 1, 0); else c.up.set(0, 0, 1);
      c.lookAt(center);
    }
    this.orthographic.near = -this.radius * 8;
    this.orthographic.far = this.radius * 8 + depth;
    this.orthoHeight = radius * 2.1;
    this.orthographic.zoom = 1;
    this.controls.target.copy(center);
    this.controls.minDistance = 0;
    this.resize();
    this.controls.update();
    this.requestRender();
  }

  view(name) {
    const dirs = {
      front: [0, -1, 0], back: [0, 1, 0], left: [-1, 0, 0], right: [1, 0, 0], top: [0, 0, 1], bottom: [0, 0, -1],
      iso: [1, -1, 0.8],
    };
    this.fit(new Vector3(...dirs[name]));
  }

  setProjection(orthographic) {
    const from = this.camera;
    const to = orthographic ? this.orthographic : this.perspective;
    if (from === to) return;
    to.position.copy(from.position);
    to.up.copy(from.up);
    to.quaternion.copy(from.quaternion);
    if (orthographic) {
      // Keep the apparent size: the height seen at the target's distance.
      const d = from.position.distanceTo(this.controls.target);
      this.orthoHeight = 2 * d * Math.tan(MathUtils.degToRad(this.perspective.fov) / 2);
      to.zoom = 1;
    } else {
      const d = this.orthoHeight / (2 * Math.tan(MathUtils.degToRad(this.perspective.fov) / 2)) / from.zoom;
      const dir = from.position.clone().sub(this.controls.target).normalize();
      to.position.copy(this.controls.target).addScaledVector(dir, d);
    }
    this.camera = to;
    this.controls.object = to;
    this.resize();
    this.controls.update();
    this.requestRender();
  }

  setEdges(on) {
    this.showEdges = on;
    for (const e of this.reps.values()) if (e.edges) e.edges.visible = on;
    this.requestRender();
  }

  // Section across an axis ('x', 'y', 'z') or along `sectionNormal` ('face') at a share (0..1)
  // of the model's extent in that direction, keeping the side below; `flip`: the side above.
  // null: none. The cut is closed by caps.
  setSection(axis, share = 0.5, flip = false) {
    const dir = axis === 'face' ? this.sectionNormal : { x: new Vector3(1, 0, 0), y: new Vector3(0, 1, 0), z: new Vector3(0, 0, 1) }[axis];
    if (!dir) {
      this.clipPlane = null;
    } else {
      const [lo, hi] = this.extentAlong(dir);
      const at = lo + (hi - lo) * share;
      this.clipPlane = this.clipPlane || new Plane();
      this.clipPlane.set(dir.clone().multiplyScalar(flip ? 1 : -1), flip ? -at : at);
    }
    const planes = this.clipPlane ? [this.clipPlane] : null;
    for (const m of [this.defaultMaterial, ...this.materials.values(), this.edgeMaterial, this.highlightMaterial, this.ghostMaterial]) {
      if ((m.clippingPlanes ? 1 : 0) !== (planes ? 1 : 0)) m.needsUpdate = true;
      m.clippingPlanes = planes;
    }
    this.caps.update(this.clipPlane, this.worldBox());
    this.requestRender();
  }

  // The smallest and largest offset of the visible models along a unit direction.
  extentAlong(dir) {
    const box = this.worldBox();
    if (box.isEmpty()) return [0, 0];
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = 0; i < 8; ++i) {
      const corner = new Vector3(i & 1 ? box.max.x : box.min.x, i & 2 ? box.max.y : box.min.y, i & 4 ? box.max.z : box.min.z);
      const d = corner.dot(dir);
      lo = Math.min(lo, d);
      hi = Math.max(hi, d);
    }
    return [lo, hi];
  }

  // Moves every placement away from the centre of all of them by `share` times its own offset
  // from it (0: assembled).
  setExplode(share) {
    const all = [];
    for (const e of this.reps.values()) for (const inst of e.instances) all.push(inst);
    for (const inst of all) inst.assembled ||= inst.matrix.clone();
    const centreOf = (inst) => (inst.entry.box && !inst.entry.box.isEmpty()
      ? inst.entry.box.getCenter(new Vector3()) : new Vector3()).applyMatrix4(inst.assembled);
    const centre = new Vector3();
    const box = new Box3();
    for (const inst of all) box.expandByPoint(centreOf(inst));
    if (!box.isEmpty()) box.getCenter(centre);
    for (const inst of all) {
      const offset = centreOf(inst).sub(centre).multiplyScalar(share);
      inst.matrix.copy(inst.assembled).premultiply(new Matrix4().makeTranslation(offset.x, offset.y, offset.z));
    }
    this.explode = share;
    for (const e of this.reps.values()) this.rebuild(e);
    this.drawSelection();
  }

  // The instance under a canvas point, or null.
  pick(clientX, clientY) {
    const rect = this.canvas.getBoundingClientRect();
    const pointer = new Vector2(((clientX - rect.left) / rect.width) * 2 - 1, -((clientY - rect.top) / rect.height) * 2 + 1);
    const ray = new Raycaster();
    ray.setFromCamera(pointer, this.camera);
    const meshes = [...this.reps.values()].map((e) => e.mesh).filter((m) => m && m.visible && m.count);
    const hits = ray.intersectObjects(meshes, false);
    for (const h of hits) {
      if (this.clipPlane && this.clipPlane.distanceToPoint(h.point) < 0) continue;
      const e = h.object.userData.entry;
      if (h.instanceId !== undefined && e.visible[h.instanceId]) return e.visible[h.instanceId];
    }
    return null;
  }

  fullPixelRatio() {
    return Math.min(window.devicePixelRatio || 1, 2);
  }

  setInteracting(on) {
    if (this.interacting === on) return;
    this.interacting = on;
    this.frameTimes = [];
    this.lastFrame = 0;
    this.renderer.setPixelRatio(this.fullPixelRatio() * (on ? this.motionScale : 1));
    this.resize();
  }

  // Called per frame while moving: steps the resolution down when frames take over 40 ms and
  // up again when they take under 16 ms.
  adapt(now) {
    if (this.lastFrame) this.frameTimes.push(now - this.lastFrame);
    this.lastFrame = now;
    if (this.frameTimes.length < 4) return;
    const mean = this.frameTimes.reduce((a, b) => a + b, 0) / this.frameTimes.length;
    this.frameTimes = [];
    let scale = this.motionScale;
    if (mean > 40 && scale > 0.35) scale = Math.max(0.35, scale * 0.7);
    else if (mean < 16 && scale < 1) scale = Math.min(1, scale / 0.7);
    if (scale !== this.motionScale) {
      this.motionScale = scale;
      this.renderer.setPixelRatio(this.fullPixelRatio() * scale);
      this.resize();
    }
  }

  resize() {
    const parent = this.canvas.parentElement;
    const w = Math.max(1, parent.clientWidth);
    const h = Math.max(1, parent.clientHeight);
    // Setting a canvas's size, even to the one it has, makes a new drawing buffer.
    const size = this.renderer.getSize(new Vector2());
    if (size.x !== w || size.y !== h) this.renderer.setSize(w, h, false);
    this.perspective.aspect = w / h;
    this.perspective.updateProjectionMatrix();
    const half = (this.orthoHeight || 2) / 2;
    this.orthographic.left = -half * (w / h);
    this.orthographic.right = half * (w / h);
    this.orthographic.top = half;
    this.orthographic.bottom = -half;
    this.orthographic.updateProjectionMatrix();
    this.requestRender();
  }

  // Until `release`, nothing is drawn: the first frame of a software rasteriser is slow and
  // can wait while the page talks to the service.
  release() {
    this.held = false;
    this.requestRender();
  }

  // Draws at once instead of at the next animation frame (which a busy compositor delays).
  renderNow() {
    if (this.held) return this.requestRender();
    if (this.pending) cancelAnimationFrame(this.pending);
    this.pending = 0;
    this.render();
  }

  requestRender() {
    this.cancelSmooth();
    if (this.pending || this.held) return;
    this.pending = requestAnimationFrame(() => {
      this.pending = 0;
      this.render();
    });
  }

  cancelSmooth() {
    if (this.smoothTimer) clearTimeout(this.smoothTimer);
    this.smoothTimer = 0;
  }

  // While batches arrive frames are drawn directly; once they stop the view is smoothed.
  setLoading(on) {
    if (this.loading === on) return;
    this.loading = on;
    if (!on && !this.smoothed && !this.pending) this.requestRender();
  }

  // The multisampled target of still frames, the size of the drawing buffer.
  smoothingTarget() {
    const size = this.renderer.getDrawingBufferSize(new Vector2());
    if (!this.smoothTarget) {
      this.smoothTarget = new WebGLRenderTarget(size.x, size.y, { samples: 4, stencilBuffer: true });
      this.smoothTarget.texture.colorSpace = SRGBColorSpace;  // 8 bits per channel without banding
      const quad = new Mesh(new PlaneGeometry(2, 2),
        new MeshBasicMaterial({ map: this.smoothTarget.texture, depthTest: false, depthWrite: false, toneMapped: false }));
      quad.frustumCulled = false;
      this.smoothScene = new Scene();
      this.smoothScene.add(quad);
      this.smoothCamera = new OrthographicCamera(-1, 1, 1, -1, 0, 1);
    } else if (this.smoothTarget.width !== size.x || this.smoothTarget.height !== size.y) {
      this.smoothTarget.setSize(size.x, size.y);
    }
    return this.smoothTarget;
  }

  // The current view into a multisampled target, copied to the canvas through a quad. The
  // first time the target is made and the programs for it (their output differs from the
  // canvas's) compiled, and the smoothing waits a while for them.
  smoothFrame() {
    this.smoothTimer = 0;
    if (this.held || this.interacting || this.pending || this.loading) return;
    const r = this.renderer;
    if (!this.smoothTarget) {
      r.setRenderTarget(this.smoothingTarget());
      const compiled = Promise.all([this.compile(this.scene, this.camera), this.compile(this.smoothScene, this.smoothCamera)]);
      r.setRenderTarget(null);
      compiled.catch(() => {}).then(() => {
        this.smoothTimer = setTimeout(() => this.smoothFrame(), SMOOTH_PREPARE_MS);
      });
      return;
    }
    r.setRenderTarget(this.smoothingTarget());
    this.draw();
    r.setRenderTarget(null);
    r.render(this.smoothScene, this.smoothCamera);
    this.smoothed = true;
  }

  render() {
    this.cancelSmooth();
    const now = performance.now();
    // Frames that come one after another, however slowly, are not interrupted by smoothing.
    const gap = now - (this.lastRender || -Infinity);
    this.lastRender = now;
    this.draw();
    this.smoothed = false;
    for (const f of this.afterRender) f();
    if (!this.interacting && !this.held && !this.loading) {
      this.smoothTimer = setTimeout(() => this.smoothFrame(), Math.max(SMOOTH_AFTER_MS, gap < 1000 ? 2 * gap : 0));
    }
    if (this.onRender) this.onRender();
  }

  // The scene, into the renderer's current target.
  draw() {
    if (this.interacting) this.adapt(performance.now());
    // Keep near and far around the models' sphere as the perspective eye moves.
    if (this.camera === this.perspective && this.radius) {
      const d = this.camera.position.distanceTo(this.center);
      this.camera.near = Math.max(this.radius / 200, d - this.radius * 1.2);
      this.camera.far = d + this.radius * 1.2;
      this.camera.updateProjectionMatrix();
    }
    this.renderer.render(this.scene, this.camera);
    // The model's triangles, without the selection drawn over them.
    this.stats.drawnTriangles = this.renderer.info.render.triangles - (this.highlightTriangles || 0);
    this.stats.frames++;
  }
}

export { Matrix4, Vector3, matrixOf };
