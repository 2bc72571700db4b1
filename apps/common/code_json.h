// One entry of the command table, the same for `mirtoctl --json codes`, mirtod's GET
// /api/v1/codes and Python's CodeInfo.as_dict():
//   {"code": "12", "request": [{"width": 4, "text": false, "sized_by_register": false}, ...],
//    "answer_layout": "1", "special_layout": false}
// The names are CodeInfo's and FieldInfo's (mirto.hpp says what they mean). Keys in this order.
#pragma once

#include <mirto/mirto.hpp>

#include <nlohmann/json.hpp>

namespace mirto::apps {

[[nodiscard]] nlohmann::ordered_json CodeJson(const CodeInfo& info);

}  // namespace mirto::apps
