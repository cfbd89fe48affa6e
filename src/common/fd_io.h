// Writing to file descriptors (pipes, standard error) without the C library's buffering.
#pragma once

#include <string_view>

namespace vyr {

// Writes all of `data`, going on after interruptions. Stops silently at the first error (a
// closed pipe, a full disk): callers that need to know look at the other end.
void WriteAll(int fd, std::string_view data);

}  // namespace vyr
