// Files a model file names beside itself: glTF buffers and images, OBJ material libraries, VRML
// Inline files, BREP files of native documents, external documents of STEP files. Each must
// resolve, after symlinks, to a regular file inside the folder of the model file, so no model
// file makes an import read a file from elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vyr::detail {

// The folder references of the model file resolve against: its parent folder, symlinks resolved.
// Empty when that folder does not exist.
std::filesystem::path ReferenceFolder(const std::string& modelPath);

// The file `reference` names, resolved against `folder` (a ReferenceFolder): nullopt when it is
// empty, holds a NUL or a ":" (a scheme or a device), is absolute, or does not resolve (symlinks
// followed) to a place inside `folder`, or to something there that is not a regular file. A
// reference to nothing is refused only when `mustExist`: readers skip missing optional files
// (an OBJ's material library, a glTF image), and a file sent alone has none of them.
std::optional<std::filesystem::path> ResolveBeside(const std::filesystem::path& folder, const std::string& reference,
                                                   bool mustExist = true);

// The refusal of a reference, naming it and what made it: "The model refers to "<reference>"
// (<what>), which is not a file beside it".
std::string RefusedReference(const std::string& what, const std::string& reference);

// Checks the references of a glTF (.gltf or .glb) file: every buffer and image uri is a "data:"
// uri or resolves beside the file. Returns the refusal, empty when all is well.
std::string CheckGltfReferences(const std::string& path);

// Checks the material libraries ("mtllib") of an OBJ file. Returns the refusal, empty when all
// is well.
std::string CheckObjReferences(const std::string& path);

}  // namespace vyr::detail
