// The screen of a start without arguments: six framed lines with the title and the version.
#pragma once

#include "console.h"

namespace mirto::frontend {

inline constexpr int kBannerIndent = 13;
inline constexpr int kBannerInnerWidth = 51;

// Writes the six lines, each 66 characters and a line end, at the cursor.
void ShowBanner(Console& console);

}  // namespace mirto::frontend
