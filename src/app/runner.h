// The executable's entry: parses the command line and dispatches to the service manager, the
// service role, the one-shot cache build or the plugin report.
#pragma once

namespace vyr {

int runMain(int argc, char** argv);

}  // namespace vyr
