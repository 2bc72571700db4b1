// Opening the exchange log: a read-only log loses its read-only attribute and is appended to, a
// missing one is created, an existing one is never emptied.
#include "link/exchange_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace mirto::link {
namespace {

const std::string kEndLines = "\x8A\xAE\xAD\xA5\xE6 \xA2\xEB\xAF\xAE\xAB\xAD\xA5\xAD\xA8\xEF \xAA\xAE\xAC\xA0\xAD\xA4\xEB\r\n\r\n";

TEST(ExchangeLog, ReadOnlyLogIsMadeWritableAndAppendedTo) {
  testing::TempDir dir;
  dir.Write("downlev.log", "earlier record\r\n");
  const std::string path = (dir / "downlev.log").string();
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ExchangeLog log = ExchangeLog::Open(path);
  log.Text("a ");
  log.Line("b ", 255);
  log.EndRecord();
  EXPECT_EQ(dir.Read("downlev.log"), "earlier record\r\na b 255\r\n" + kEndLines);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

TEST(ExchangeLog, MissingLogIsCreated) {
  testing::TempDir dir;
  ExchangeLog log = ExchangeLog::Open((dir / "downlev.log").string());
  log.Line("x");
  log.EndRecord();
  log.Line("after the end: not written");
  EXPECT_EQ(dir.Read("downlev.log"), "x\r\n" + kEndLines);
}

}  // namespace
}  // namespace mirto::link
