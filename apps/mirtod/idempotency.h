// The idempotency rule, apart from the queues and the journal's file: what a command whose key
// the journal has already is answered. Its own command completed: the stored result, marked as a
// replay (a command journaled without being sent, its deadline passed, keeps its refusal). Its
// own command left "sending" by a crash, or failed after the register took it: it may have been
// executed and is never sent again. Another command (device, code or line differ): the key is in
// use. A stored result that cannot be read does not pass for an answer. Pure.
#pragma once

#include <string>

#include "journal.h"
#include "outcome.h"

namespace mirto::daemon {

// `same_command`: the entry is of the same device, code and whole line as the repeat.
[[nodiscard]] Outcome RepeatOutcome(const Entry& entry, const std::string& key, bool same_command);

}  // namespace mirto::daemon
