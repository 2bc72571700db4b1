// A journal row's trace as the service serves it: rows of today's shape as they are, rows from
// before the one trace entry in its shape.
#include "stored_trace.h"

#include <gtest/gtest.h>

namespace mirto::daemon {
namespace {

using nlohmann::ordered_json;

TEST(StoredTraceTest, ServesOldRowsInTodaysShape) {
  struct Case {
    const char* stored;
    const char* served;
  };
  const Case cases[] = {
      // A row of an earlier version: spaced directions, decimal codes, the log's line on every entry.
      {R"([{"direction":"to register","kind":"ENQ","bytes":"05","text":"sent ENQ"},)"
       R"({"direction":"to register","kind":"request","bytes":"02 01 FC FD","code":252,"check_ok":true,"text":"x"},)"
       R"({"direction":"from register","kind":"answer","bytes":"02 02 11 16 05","code":17,"error_code":22},)"
       R"({"direction":"to register","kind":"event","bytes":"","text":"time-out 3"}])",
       R"([{"kind":"ENQ","direction":"to_register","bytes":"05"},)"
       R"({"kind":"request","direction":"to_register","bytes":"02 01 FC FD","code":"FC","check_ok":true},)"
       R"({"kind":"answer","direction":"from_register","bytes":"02 02 11 16 05","code":"11","error_code":22},)"
       R"({"kind":"event","text":"time-out 3"}])"},
      // Today's rows stay as they are.
      {R"([{"record":1,"kind":"request","direction":"to_register","bytes":"02 01 FC FD","code":"FC","check_ok":true},)"
       R"({"record":1,"kind":"event","text":"time-out 3"}])",
       R"([{"record":1,"kind":"request","direction":"to_register","bytes":"02 01 FC FD","code":"FC","check_ok":true},)"
       R"({"record":1,"kind":"event","text":"time-out 3"}])"},
      {"[]", "[]"},
      {"", "null"},
      {"[{", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const ordered_json served = StoredTrace(c.stored);
    // Compared as text: the keys in their order too.
    EXPECT_EQ(served.dump(), ordered_json::parse(c.served).dump());
  }
}

}  // namespace
}  // namespace mirto::daemon
