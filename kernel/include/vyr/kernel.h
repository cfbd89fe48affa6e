// The libvyr geometric kernel: one include for its whole public interface (object model,
// attributes, file import, converters, native format). OCCT stays inside the library.
#pragma once

#include "vyr/kx_attributes.h"
#include "vyr/kx_base.h"
#include "vyr/kx_io.h"
#include "vyr/kx_items.h"
