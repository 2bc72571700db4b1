#pragma once

#include "mirto/mirto.hpp"

namespace mirto::link {

// The exchange's result is the one that every caller reads (0, 1, 3, 4; 2 is never returned):
// named once, in the public API, and used here as it is.
using ExchangeResult = mirto::ExchangeResult;

}  // namespace mirto::link
