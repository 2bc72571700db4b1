// The C++ API against the virtual register on a pseudo-terminal: answers as typed fields, the
// table commands with their 0x2E pre-query, 0x14, UTF-8 texts, and the reason of each failure.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirto/mirto.hpp"
#include "support/scoped_port_table.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto {
namespace {

using testing::ScopedPortTable;
using testing::SimProcess;
using testing::TempDir;

class DeviceTest : public ::testing::Test {
 protected:
  // A register at speed code 1; every COMn off, locks in the test's directory.
  void StartRegister(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--speed", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.emplace(args);
    ASSERT_TRUE(sim_->started());
  }
  Device OpenRegister(DeviceOptions options = {}) {
    options.path = sim_->device();
    options.speed_code = 1;
    auto opened = Device::Open(options);
    EXPECT_TRUE(std::holds_alternative<Device>(opened));
    return std::get<Device>(std::move(opened));
  }
  static CommandResult Ran(std::variant<CommandResult, InputError> outcome) {
    if (auto* error = std::get_if<InputError>(&outcome)) {
      ADD_FAILURE() << "input error: " << error->message;
      return {};
    }
    return std::get<CommandResult>(std::move(outcome));
  }

  TempDir dir_;
  ScopedPortTable ports_{{"", "", "", ""}, dir_.path().string()};
  std::optional<SimProcess> sim_;
};

TEST_F(DeviceTest, DeviceTypeAndStatusAsLinesAndTypedFields) {
  StartRegister();
  Device device = OpenRegister();
  const CommandResult type = Ran(device.Execute(0xFC, std::string_view("")));
  ASSERT_TRUE(type.ok()) << type.reason;
  EXPECT_EQ(type.code, 0xFC);
  EXPECT_EQ(type.error_code, 0);
  EXPECT_EQ(type.answer_line.substr(0, 6), "FC,00,");
  ASSERT_EQ(type.fields.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(type.fields[0]));
  EXPECT_TRUE(std::holds_alternative<std::string>(type.fields[6]));
  EXPECT_TRUE(type.reason.empty());
  EXPECT_GT(type.ms, 0);

  const CommandResult status = Ran(device.Execute(0x11, std::string_view("30")));
  ASSERT_TRUE(status.ok()) << status.reason;
  EXPECT_EQ(status.fields.size(), 30u);
  EXPECT_EQ(status.answer_line.substr(0, 6), "11,00,");
  std::cout << type.answer_line << "\n" << status.answer_line << "\n";
}

}  // namespace
}  // namespace mirto
