// The load service (service.LoadService): the node trees of the models in the caller's
// workspaces, single sub-trees, and the materials their representations use. Every method needs
// the caller's connection and sees only the models of its workspaces. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "model/model.h"
#include "net/grpc.h"
#include "service/service.h"

namespace struct_ {
class Node;
}

namespace vyr {

// The wire form of a node: uuid, placements (representation and matrix), box, origin and the
// children down to `depth` levels (0: none; negative: the whole subtree).
void modelNodetoRPC(const Node& node, int64_t depth, struct_::Node& out);

class LoadService {
 public:
  // With `sharedWorkspaces` a workspace uuid admits anyone who holds it, and log lines shorten it.
  LoadService(std::shared_ptr<Service> service, bool sharedWorkspaces)
      : service_(std::move(service)), sharedWorkspaces_(sharedWorkspaces) {}

  void GetModelStructure(const net::GrpcCallPtr& call, const std::string& message);
  void LoadNode(const net::GrpcCallPtr& call, const std::string& message);
  void GetMaterials(const net::GrpcCallPtr& call, const std::string& message);

 private:
  std::shared_ptr<Service> service_;
  const bool sharedWorkspaces_;
};

}  // namespace vyr
