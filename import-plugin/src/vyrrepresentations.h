// Representations: one per distinct body item, tessellated lazily into a VyrGeometry at the
// process-wide sag when the host first asks for them.
#pragma once

#include <cstdint>
#include <memory>

#include "vyr/kx_base.h"
#include "vyrimport/plugin_api.h"

namespace vyr {
class KxItem;
class KxMesh;
}  // namespace vyr

namespace vyrimport {

class RefsBuilder;
class VyrGeometry;

class VyrRepresentation {
 public:
  virtual ~VyrRepresentation() = default;
  virtual const vyr::KxCube& GetBoundingBox() const = 0;
  virtual vyrplugin::Representation* GetCType() = 0;
  // True when buffers were built by this call.
  virtual bool BuildGeometry(double sag, RefsBuilder& builder) = 0;
  // The kernel item to mesh ahead of time, or null when there is nothing left to mesh.
  virtual std::shared_ptr<vyr::KxItem> PendingItem() const = 0;
};

class VyrMathRepresentation : public VyrRepresentation {
 public:
  VyrMathRepresentation(std::shared_ptr<vyr::KxItem> item, uint16_t material);
  ~VyrMathRepresentation() override;

  const vyr::KxCube& GetBoundingBox() const override { return box_; }
  vyrplugin::Representation* GetCType() override { return &record_; }
  bool BuildGeometry(double sag, RefsBuilder& builder) override;
  std::shared_ptr<vyr::KxItem> PendingItem() const override;

 private:
  bool buildFromMesh(const vyr::KxMesh& mesh, RefsBuilder& builder);

  uint16_t material_;
  vyrplugin::Representation record_{};
  std::unique_ptr<VyrGeometry> geometry_;
  vyr::KxCube box_;
  std::shared_ptr<vyr::KxItem> item_;
};

}  // namespace vyrimport
