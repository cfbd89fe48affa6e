// Filled caps where the section plane cuts the solids: each representation's back faces count
// up and its front faces count down in the stencil buffer, over the plane's cut only; a plane
// then fills the pixels whose count is not zero, inside a solid. Nothing is made until the
// first section.
import {
  AlwaysStencilFunc, BackSide, DecrementWrapStencilOp, DoubleSide, FrontSide, IncrementWrapStencilOp, InstancedMesh,
  Mesh, MeshBasicMaterial, NotEqualStencilFunc, PlaneGeometry, ReplaceStencilOp, Vector3,
} from 'three';

export const CAP_COLOR = 0x2a9d8f;

export class SectionCaps {
  constructor(view) {
    this.view = view;
    this.plane = null;
    this.materials = null;
    this.cap = null;
  }

  makeMaterials(plane) {
    const counter = (side, op) => new MeshBasicMaterial({
      side, colorWrite: false, depthWrite: false, depthTest: false, clippingPlanes: [plane],
      stencilWrite: true, stencilFunc: AlwaysStencilFunc, stencilFail: op, stencilZFail: op, stencilZPass: op,
    });
    this.materials = { back: counter(BackSide, IncrementWrapStencilOp), front: counter(FrontSide, DecrementWrapStencilOp) };
    // Unlit: one flat colour tells the cut from the faces.
    const fill = new MeshBasicMaterial({
      color: CAP_COLOR, side: DoubleSide,
      stencilWrite: true, stencilRef: 0, stencilFunc: NotEqualStencilFunc,
      stencilFail: ReplaceStencilOp, stencilZFail: ReplaceStencilOp, stencilZPass: ReplaceStencilOp,
    });
    this.cap = new Mesh(new PlaneGeometry(1, 1), fill);
    this.cap.renderOrder = 2;
    this.cap.frustumCulled = false;
    // The counts are of this frame only.
    this.cap.onAfterRender = (renderer) => renderer.clearStencil();
    this.view.scene.add(this.cap);
  }

  // The plane moved, appeared (a Plane) or went (null); `box`: the models' box.
  update(plane, box) {
    this.plane = plane;
    if (plane && !this.materials) this.makeMaterials(plane);
    if (!this.materials) return;
    // The view may hand a new plane after a section was switched off.
    if (plane) for (const m of [this.materials.back, this.materials.front]) m.clippingPlanes = [plane];
    for (const e of this.view.reps.values()) this.rebuild(e);
    this.cap.visible = !!plane && !box.isEmpty();
    if (!this.cap.visible) return;
    const centre = box.getCenter(new Vector3());
    const size = box.getSize(new Vector3()).length() * 1.5 || 1;
    plane.projectPoint(centre, this.cap.position);
    this.cap.lookAt(this.cap.position.clone().add(plane.normal));
    this.cap.scale.set(size, size, 1);
  }

  // A representation's counting meshes: they share its geometry and placements.
  rebuild(e) {
    if (!this.materials) return;
    const wanted = !!this.plane && e.mesh && e.mesh.count > 0 && e.triangles > 0;
    if (e.capMeshes && (!wanted || e.capMeshes[0].geometry !== e.mesh.geometry || e.capMeshes[0].instanceMatrix !== e.mesh.instanceMatrix)) {
      this.dispose(e);
    }
    if (!wanted) return;
    if (!e.capMeshes) {
      e.capMeshes = [this.materials.back, this.materials.front].map((material) => {
        const m = new InstancedMesh(e.mesh.geometry, material, 1);
        m.instanceMatrix = e.mesh.instanceMatrix;
        m.renderOrder = 1;
        m.raycast = () => {};
        m.frustumCulled = false;
        this.view.root.add(m);
        return m;
      });
    }
    for (const m of e.capMeshes) m.count = e.mesh.count;
  }

  dispose(e) {
    if (!e.capMeshes) return;
    for (const m of e.capMeshes) this.view.root.remove(m);
    e.capMeshes = null;
  }
}
