/* Compiles the interface header as C: its layout pins then hold for C hosts too. */
#include "vyrimport/plugin_api.h"
