// Helpers for the host core tests: the shared polling wait and the count of a primitive's
// sleepers.
#pragma once

#include "tests/common/eventually.h"
#include "tests/common/waiters.h"

namespace host::testing {

using ::testutil::eventually;
using ::testutil::waiters;

}  // namespace host::testing
