// Composed models (cacheComposeModel): joins addCacheOperations as it is built.
#include "api/rest/operations.h"
