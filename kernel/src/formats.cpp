// Telling file formats apart: by extension and by the file's first bytes.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "vyr/kx_io.h"

namespace vyr {

namespace {

// Enough for every signature below: JSON members near the top, two IGES records.
constexpr size_t kHeadBytes = 64 * 1024;

// substr clamps to the text's size, so text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The text after a UTF-8 byte order mark and leading blanks.
std::string_view SkipLead(std::string_view text) {
  // Skips the three UTF-8 byte order mark bytes, then ASCII spaces, tabs and line breaks.
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  return text;
}

// One IGES record: 72 data columns, the section letter in column 73, the sequence number in
// columns 74-80 (digits, right aligned).
bool IgesRecord(std::string_view line, std::string_view letters) {
  // Dropping a trailing CR lets CRLF files pass the exact 80-column test.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // line[72] is column 73, the section letter.
  if (line.size() != 80 || letters.find(line[72]) == std::string_view::npos) return false;
  // The sequence field needs leading blanks then digits, with at least one digit and no blank
  // after a digit. "      1" passes; "  1 2  " and seven blanks fail.
  bool digit = false;
  for (char c : line.substr(73)) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c != ' ' || digit)
      return false;
  }
  return digit;
}

bool LooksLikeIges(std::string_view head) {
  const size_t first = head.find('\n');
  if (first == std::string_view::npos) return false;
  // Without a second newline, the second record runs to the end of head, which may be cut at
  // kHeadBytes.
  const size_t second = head.find('\n', first + 1);
  const std::string_view next = head.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                      : second - first - 1);
  // The start section may be empty, so the global section can come first.
  return IgesRecord(head.substr(0, first), "SG") && IgesRecord(next, "SG");
}

// Binary STL is an 80-byte header, a uint32 triangle count and 50 bytes per triangle, and the file
// size must match exactly. For example, a count of 2 needs 84 + 100 = 184 bytes.
bool LooksLikeBinaryStl(std::string_view head, uintmax_t size) {
  if (head.size() < 84 || size < 84) return false;
  uint32_t count = 0;  // little endian on disk and on the platforms we build for
  std::memcpy(&count, head.data() + 80, 4);
  return count > 0 && size == 84 + 50ull * count;
}

// Takes only the last extension and lowercases it byte by byte, so "a.stl.gz" gives ".gz".
std::string LowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

const char* KxFormatName(KxFileFormat format) {
  switch (format) {
    case KxFileFormat::Step: return "STEP";
    case KxFileFormat::Iges: return "IGES";
    case KxFileFormat::Brep: return "BREP";
    case KxFileFormat::Gltf: return "glTF";
    case KxFileFormat::Obj: return "OBJ";
    case KxFileFormat::Stl: return "STL";
    case KxFileFormat::Native: return "native";
    case KxFileFormat::Ply: return "PLY";
    case KxFileFormat::Vrml: return "VRML";
    case KxFileFormat::Unknown: break;
  }
  return "unknown";
}

// Case-insensitive, so "PART.STP" is Step; unlisted extensions give Unknown.
KxFileFormat KxFormatFromExtension(const std::string& path) {
  const std::string ext = LowerExtension(path);
  if (ext == ".step" || ext == ".stp" || ext == ".p21") return KxFileFormat::Step;
  if (ext == ".iges" || ext == ".igs") return KxFileFormat::Iges;
  if (ext == ".brep" || ext == ".brp") return KxFileFormat::Brep;
  if (ext == ".gltf" || ext == ".glb") return KxFileFormat::Gltf;
  if (ext == ".obj") return KxFileFormat::Obj;
  if (ext == ".stl") return KxFileFormat::Stl;
  if (ext == ".vyr") return KxFileFormat::Native;
  if (ext == ".ply") return KxFileFormat::Ply;
  if (ext == ".wrl" || ext == ".vrml") return KxFileFormat::Vrml;
  return KxFileFormat::Unknown;
}

KxFileFormat KxFormatFromContent(const std::string& path) {
  std::error_code ec;
  // Missing, non-regular and empty files are Unknown without being opened.
  if (!std::filesystem::is_regular_file(path, ec)) return KxFileFormat::Unknown;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return KxFileFormat::Unknown;
  std::ifstream in(path, std::ios::binary);
  std::string buffer(kHeadBytes, '\0');
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // For files shorter than kHeadBytes, gcount trims the buffer to what was really read.
  buffer.resize(static_cast<size_t>(in.gcount()));
  const std::string_view head(buffer);

  // The binary checks use raw bytes before any skipping. Binary STL is tested before the "solid"
  // text test because a binary header may itself begin with "solid".
  if (StartsWith(head, "glTF")) return KxFileFormat::Gltf;
  if (LooksLikeBinaryStl(head, size)) return KxFileFormat::Stl;
  const std::string_view text = SkipLead(head);
  if (StartsWith(text, "ISO-10303-21;")) return KxFileFormat::Step;
  if (StartsWith(text, "ply\n") || StartsWith(text, "ply\r\n")) return KxFileFormat::Ply;
  if (StartsWith(text, "#VRML V2.0")) return KxFileFormat::Vrml;
  if (StartsWith(text, "DBRep_DrawableShape") || StartsWith(text, "CASCADE Topology V")) return KxFileFormat::Brep;
  // JSON that names neither marker is Unknown; the native marker wins when both appear.
  if (StartsWith(text, "{")) {
    if (text.find("\"vyr-native\"") != std::string_view::npos) return KxFileFormat::Native;
    if (text.find("\"asset\"") != std::string_view::npos) return KxFileFormat::Gltf;
    return KxFileFormat::Unknown;
  }
  // "solid" alone is not enough: "facet" must also occur within the bytes read.
  if (StartsWith(text, "solid") && text.find("facet") != std::string_view::npos) return KxFileFormat::Stl;
  // IGES is tested on the unskipped head, because its columns count from the very first byte.
  if (LooksLikeIges(head)) return KxFileFormat::Iges;
  return KxFileFormat::Unknown;
}

}  // namespace vyr
