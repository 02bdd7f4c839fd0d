// The safety-number parameters this client was built with.
#pragma once

#include "quillnest_crypto.h"

namespace qn {

// From the build settings; every client that is to show matching numbers must
// be built with the same values.
const crypto::SafetyNumberParams& builtin_safety_params();

}  // namespace qn
