// Process interruption: a context cancelled by SIGINT or SIGTERM.
#pragma once

#include "common/context.h"

namespace vyr {

// A child of parent that is cancelled when the process receives SIGINT or SIGTERM. After the
// first such signal the default action is restored, so a second one ends the process at once.
// One watcher task waits for either the signal or the end of the parent.
ContextPtr makeInterruptedContext(const ContextPtr& parent);

}  // namespace vyr
