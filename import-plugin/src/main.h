// The exported C entry points of libvyrimport and the process-wide tables of open models and
// of the result records handed out for them. Nothing thrown inside crosses these functions.
#pragma once

#include "vyrimport/plugin_api.h"

#define VYRIMPORT_EXPORT __attribute__((visibility("default")))
