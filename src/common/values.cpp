/*
 * Splits a model store URL on its one "://" into the store name before it and the path after it.
 */
#include "common/values.h"

namespace vyr {

Error ModelStoreURL::Parse(const std::string& text) {
  static const std::string kSep = "://";
  size_t first = text.find(kSep);
  if (first == std::string::npos || text.find(kSep, first + kSep.size()) != std::string::npos) {
    Store.clear();
    Path.clear();
    return Error::urlFormat();
  }
  Store = text.substr(0, first);
  Path = text.substr(first + kSep.size());
  return {};
}

Result<ModelStoreURL> InitModelStoreUrl(const std::string& text) {
  ModelStoreURL url;
  if (Error err = url.Parse(text)) return err;
  return url;
}

}  // namespace vyr
