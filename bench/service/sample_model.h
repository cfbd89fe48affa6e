// The model the service benchmarks put into the cache: a root with eight named parts, each
// referring to one representation, like a small part of a real assembly.
#pragma once

#include <memory>
#include <string>

#include "common/uuid.h"
#include "model/model.h"

namespace vyr::bench {

inline std::unique_ptr<Model> sampleModel() {
  auto root = std::make_unique<Node>();
  root->Uuid = NewUuid();
  const TransformMatrix id = identityTransform();
  for (int i = 0; i < 8; ++i) {
    auto child = std::make_unique<Node>();
    child->Uuid = NewUuid();
    child->ParentUuid = root->Uuid;
    child->Origin.assign(id.begin(), id.end());
    child->AddAttribute("Name", "part " + std::to_string(i));
    child->RepDataList.push_back({NewUuid(), {}});
    root->Children.push_back(std::move(child));
  }
  return CreateModel(std::move(root), nullptr, NewUuid());
}

}  // namespace vyr::bench
