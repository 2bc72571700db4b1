/*
 * Builds the JSON object of one command table entry, with the code as hex text.
 */
#include "code_json.h"

#include "result_json.h"

namespace mirto::apps {

nlohmann::ordered_json CodeJson(const CodeInfo& info) {
  // Made an array at once, so that an entry without request fields gives [] and not null.
  nlohmann::ordered_json request = nlohmann::ordered_json::array();
  for (const FieldInfo& field : info.request) {
    request.push_back({{"width", field.width}, {"text", field.text}, {"sized_by_register", field.sized_by_register}});
  }
  return {{"code", HexCode(info.code)},
          {"request", std::move(request)},
          {"answer_layout", info.answer_layout},
          {"special_layout", info.special_layout}};
}

}  // namespace mirto::apps
