// Compiled with -m32 only: the driver channel record must have the same layout in the 32-bit
// agent as in the 64-bit provider. The checks themselves are the static_asserts of the header.
#include "common/channel/InternalMsg.h"

static_assert(sizeof(void*) == 4, "this check is meant for a 32-bit build");
static_assert(alignof(INTERNALMSG) == 4);
