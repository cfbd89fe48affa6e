// Path helpers used while reading the configuration: environment expansion and completion of
// relative paths to absolute, cleaned ones.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vyr {

// Replaces every %NAME% (NAME of letters only) by the environment variable's value; unset gives "".
std::string NormalizeSystemPath(const std::string& path);

// Replaces $NAME and ${NAME} by the environment variable's value; unset gives "".
std::string ExpandEnv(const std::string& text);

struct PathStatus {
  std::string path;
  bool exists = false;
};

// "~" (exactly one) becomes the home directory; a relative path is joined to base; the result is
// cleaned. exists is false only when the file is reported missing.
PathStatus AbsDirectory(const std::string& path, const std::string& base);

// An empty path gives ("", false); a relative path is joined to the executable's directory.
PathStatus AbsPath(const std::string& path);

// False as soon as one path is reported missing; other status failures count as existing.
bool IsExist(const std::vector<std::string>& paths);

// Joins a relative path to the working directory and cleans it; empty when that is unknown.
std::string MakeAbsolute(const std::string& path);

// Lexical clean-up: no "." or ".." elements, no doubled or trailing separators ("" becomes ".").
std::string CleanPath(const std::string& path);

// Directory of the running executable, and its own path.
std::string ExecutableDir();
std::string ExecutablePath();

// The user's home directory, or empty when it cannot be determined.
std::string HomeDir();

}  // namespace vyr
