// Whether an answer with the request's command code can be that command's answer, by what the
// answer says of itself. Only what an answer states about its own length is checked: a register
// may answer any command with its code and an error code alone.
#pragma once

#include "link/frame.h"

namespace mirto::codec {

// False for a 0x2E answer long enough to hold its size byte S (frame byte 44) whose count is not
// 44 + 2 S; true for every other answer.
[[nodiscard]] bool AnswerFitsRequest(const link::Frame& request, const link::Frame& answer);

}  // namespace mirto::codec
