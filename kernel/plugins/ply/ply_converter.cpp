// PLY converter plug-in: being filled in
#include "vyr/converter_plugin.h"
