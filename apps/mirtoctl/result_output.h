// One result as mirtoctl prints it, one line each:
//   text   "R,answer" as a line of out.dat ("0,FC,00,..." or "1,"), in the chosen encoding; a
//          command refused for its input is "2,"
//   JSON   the result object of result_json.h, the same as mirtod's and Python's; a refusal is
//          its refusal object (result 2, with "field"); "line" only in `mirtoctl run`
#pragma once

#include <mirto/mirto.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "result_json.h"
#include "text_encoding.h"

namespace mirto::ctl {

// The command was refused before anything was sent: the refusal of result_json.h.
using Refusal = apps::InputRefusal;

[[nodiscard]] std::string TextResult(const CommandResult& result, TextEncoding encoding);
[[nodiscard]] std::string TextRefusal();

[[nodiscard]] std::string JsonResult(const CommandResult& result, std::optional<std::uint64_t> line);
[[nodiscard]] std::string JsonRefusal(const Refusal& refusal, std::optional<std::uint64_t> line);

// Shared with mirtod: the JSON of a result, its reason, hex texts.
using apps::HexCode;
using apps::ReasonOf;

}  // namespace mirto::ctl
