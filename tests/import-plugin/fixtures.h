// Native (.vyr) fixture files written with the kernel's own writer, and small item builders.
#pragma once

#include <string>
#include <vector>

#include "host.h"
#include "vyr/kernel.h"

namespace plugintest {

std::shared_ptr<vyr::KxSolid> Box(double dx, double dy, double dz);
vyr::KxInstancePtr Placed(vyr::KxItemPtr item, const vyr::KxMatrix3D& matrix);
vyr::KxInstancePtr Moved(vyr::KxItemPtr item, double x, double y, double z);
vyr::KxAssemblyPtr Group(std::vector<vyr::KxItemPtr> items);

void AddCommon(vyr::KxItem& item, const std::u16string& name, const std::u16string& text);
void AddVisual(vyr::KxAttributeContainer& attrs, vyr::KxRGBA diffuse);
void Hide(vyr::KxItem& item);

// Writes `content` to dir/name and returns the path; fails the test when the writer fails.
std::string WriteNative(const TempDir& dir, const std::string& name, const vyr::KxNativeContent& content);
std::string WriteNative(const TempDir& dir, const std::string& name, std::vector<vyr::KxItemPtr> items);

// Depth-first list of the nodes below (and including) `node`.
std::vector<const Node*> Walk(const Node* node);
std::vector<const Node*> Bodies(const Node* node);

// Progress values each above the one before, all within [from, to], the last one `to`.
void ExpectRising(const std::vector<float>& values, float from, float to);

}  // namespace plugintest
