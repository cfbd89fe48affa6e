/*
 * Environment expansion and lexical path completion for configuration values. NormalizeSystemPath
 * and ExpandEnv substitute variables from the process environment, with unset ones giving empty
 * text. CleanPath does the lexical clean-up that MakeAbsolute, AbsDirectory and AbsPath apply
 * after joining a relative path to the working directory, a base or the executable's directory.
 * Existence is judged only by reportedMissing, so a path that stat fails on for another reason
 * counts as existing.
 */
#include "common/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cctype>

#include "common/log.h"

namespace vyr {
namespace {

std::string envOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Only ENOENT and ENOTDIR mean missing; a permission error, for example, leaves the path counted
// as present.
bool reportedMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string currentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}


}  // namespace

// Same matches as the pattern %[a-zA-Z]+%, scanned left to right without overlap.
std::string NormalizeSystemPath(const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i + 1;
    while (path[i] == '%' && j < path.size() && std::isalpha(static_cast<unsigned char>(path[j]))) ++j;
    // A lone '%', "%%" or a name holding a non-letter is copied one character at a time. For
    // example, "%A%B%" gives A's value and then "B%", because the closing '%' after A is consumed.
    if (path[i] == '%' && j > i + 1 && j < path.size() && path[j] == '%') {
      out += envOrEmpty(path.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      out += path[i++];
    }
  }
  return out;
}

namespace {

bool isShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// Follows the shell-like rules operators know from Go's os.ExpandEnv: "${}" and an unterminated
// "${" are dropped, "$" before something that is no name stays as it is.
std::string ExpandEnv(const std::string& text) {
  std::string out;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (text[i] != '$' || i + 1 >= n) {
      out += text[i++];
      continue;
    }
    const char next = text[i + 1];
    if (next == '{') {
      size_t close = text.find('}', i + 2);
      // An unterminated "${" drops just those two characters and keeps the rest, so "a${b" gives
      // "ab"; "${}" drops all three.
      if (close == std::string::npos || close == i + 2) {
        i += close == i + 2 ? 3 : 2;
        continue;
      }
      out += envOrEmpty(text.substr(i + 2, close - i - 2));
      i = close + 1;
    } else if (isShellSpecial(next)) {
      out += envOrEmpty(std::string(1, next));
      i += 2;
    } else {
      size_t j = i + 1;
      while (j < n && isNameChar(text[j])) ++j;
      if (j == i + 1) {
        out += text[i++];
        continue;
      }
      out += envOrEmpty(text.substr(i + 1, j - i - 1));
      i = j;
    }
  }
  return out;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // Using <= lets the last segment after the final separator be read; i passes the end only after
  // it.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." cancels the previous element. At the root it is dropped, and in a relative path it
      // is kept, so "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return rooted ? "/" : ".";
  return out;
}

std::string MakeAbsolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd = currentDir();
  if (cwd.empty()) return "";
  return CleanPath(cwd + "/" + path);
}

std::string HomeDir() {
  std::string home = envOrEmpty("HOME");
  if (!home.empty()) return home;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

PathStatus AbsDirectory(const std::string& path, const std::string& base) {
  std::string p = path;
  // Only a path with exactly one '~' is expanded, wherever the tilde stands; two tildes leave the
  // path untouched.
  if (std::count(p.begin(), p.end(), '~') == 1) {
    std::string home = HomeDir();
    if (home.empty()) {
      log::error("$HOME is not defined", {{"path", path}});
      return {path, false};
    }
    p.replace(p.find('~'), 1, home);
  }
  if (p.empty() || p[0] != '/') {
    std::string b = base.empty() ? currentDir() : base;
    // A relative base is itself joined to the working directory first.
    if (!b.empty() && b[0] != '/') b = currentDir() + "/" + b;
    if (b.empty()) {
      log::error("Could not make path absolute", {{"path", p}});
      return {p, false};
    }
    p = b + "/" + p;
  }
  p = CleanPath(p);
  return {p, !reportedMissing(p)};
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, n);
}

std::string ExecutableDir() {
  std::string exe = ExecutablePath();
  size_t slash = exe.rfind('/');
  // An executable in the root keeps "/". A path with no slash, including the empty one that a
  // readlink failure gives, falls back to the working directory.
  return slash == std::string::npos ? currentDir() : exe.substr(0, slash == 0 ? 1 : slash);
}

PathStatus AbsPath(const std::string& path) {
  if (path.empty()) return {"", false};
  std::string p = path[0] == '/' ? path : ExecutableDir() + "/" + path;
  p = CleanPath(p);
  return {p, !reportedMissing(p)};
}

bool IsExist(const std::vector<std::string>& paths) {
  // An empty list gives true.
  return std::none_of(paths.begin(), paths.end(), reportedMissing);
}

}  // namespace vyr
