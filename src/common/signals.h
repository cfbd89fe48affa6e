// Process interruption: contexts cancelled by SIGINT or SIGTERM.
#pragma once

#include "common/context.h"

namespace vyr {

// A child of parent that is cancelled when the process receives SIGINT or SIGTERM (or when
// interruptProcess() is called by a thread that waits for those signals itself).
ContextPtr makeInterruptedContext(const ContextPtr& parent);

// Cancels every context made by makeInterruptedContext, as a signal would.
void interruptProcess();

}  // namespace vyr
