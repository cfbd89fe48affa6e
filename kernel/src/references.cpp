#include "references.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace vyr::detail {

namespace fs = std::filesystem;

fs::path ReferenceFolder(const std::string& modelPath) {
  std::error_code ec;
  fs::path folder = fs::path(modelPath).parent_path();
  if (folder.empty()) folder = ".";
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? fs::path() : canonical;
}

std::optional<fs::path> ResolveBeside(const fs::path& folder, const std::string& reference, bool mustExist) {
  if (folder.empty() || reference.empty() || reference.find('\0') != std::string::npos ||
      reference.find(':') != std::string::npos)
    return std::nullopt;
  const fs::path relative(reference);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  std::error_code ec;
  // weakly_canonical resolves the symlinks of every part that exists and the dots of the rest.
  const fs::path target = fs::weakly_canonical(folder / relative, ec);
  if (ec) return std::nullopt;
  const bool exists = fs::exists(target, ec);
  if (ec || (exists && !fs::is_regular_file(target, ec)) || (!exists && mustExist)) return std::nullopt;
  const fs::path inside = target.lexically_relative(folder);
  if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") return std::nullopt;
  return target;
}

std::string RefusedReference(const std::string& what, const std::string& reference) {
  return "The model refers to \"" + reference + "\" (" + what + "), which is not a file beside it";
}

namespace {

// %XX sequences decoded; the text as it stands when it holds none or a broken one.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return text;
    out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The JSON text of a glTF file: the whole file, or the JSON chunk of a binary (.glb) file.
std::optional<std::string> GltfJsonText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char head[20] = {};
  in.read(head, sizeof head);
  const auto got = static_cast<size_t>(in.gcount());
  if (got == sizeof head && std::memcmp(head, "glTF", 4) == 0) {
    if (std::memcmp(head + 16, "JSON", 4) != 0) return std::string();
    uint32_t length = 0;  // little endian on disk and on the platforms we build for
    std::memcpy(&length, head + 12, 4);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size < sizeof head) return std::string();
    // The header's length is the file's word: no more than the file holds is read.
    const size_t take = std::min<uint64_t>(length, size - sizeof head);
    std::string text(take, '\0');
    in.read(text.data(), static_cast<std::streamsize>(take));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
  }
  std::string text(head, got);
  text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return text;
}

}  // namespace

std::string CheckGltfReferences(const std::string& path) {
  auto text = GltfJsonText(path);
  if (!text) return {};  // the reader reports files it cannot open
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};  // the reader refuses it
  const fs::path folder = ReferenceFolder(path);
  for (const char* list : {"buffers", "images"}) {
    auto entries = doc.find(list);
    if (entries == doc.end() || !entries->is_array()) continue;
    const std::string what = std::string("glTF ") + (list[0] == 'b' ? "buffer" : "image");
    for (const auto& entry : *entries) {
      auto uri = entry.is_object() ? entry.find("uri") : entry.end();
      if (!entry.is_object() || uri == entry.end()) continue;  // data of a binary chunk or a buffer view
      if (!uri->is_string()) return RefusedReference(what, uri->dump());
      const std::string& text = uri->get_ref<const std::string&>();
      if (text.rfind("data:", 0) == 0) continue;
      // Readers take the uri as it stands or percent-decoded: both must stay beside the file.
      const auto literal = ResolveBeside(folder, text, /*mustExist=*/false);
      const auto decoded = ResolveBeside(folder, PercentDecoded(text), /*mustExist=*/false);
      // A reader without its buffer fails; an image it cannot find is skipped.
      std::error_code ec;
      const bool found = list[0] == 'i' || (literal && fs::exists(*literal, ec)) || (decoded && fs::exists(*decoded, ec));
      if (!literal || !decoded || !found) return RefusedReference(what, text);
    }
  }
  return {};
}

std::string CheckObjReferences(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const fs::path folder = ReferenceFolder(path);
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 6, "mtllib") != 0) continue;
    // The reader takes the rest of the line, trimmed, as one file name.
    const size_t name = line.find_first_not_of(" \t", start + 6);
    if (name == std::string::npos) continue;
    const size_t end = line.find_last_not_of(" \t\r");
    const std::string file = line.substr(name, end + 1 - name);
    if (!ResolveBeside(folder, file, /*mustExist=*/false)) return RefusedReference("OBJ material library", file);
  }
  return {};
}

}  // namespace vyr::detail
