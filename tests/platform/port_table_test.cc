/*
 * Checks how PortDevicePath turns a port number and the process environment into a device path.
 * The fixture saves and clears the variables before a test and restores them afterwards, while the
 * table sets at most one per row.
 */
#include "platform/port_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace mirto::platform {
namespace {

// Puts the four variables back as they were, whatever a case set.
class PortTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      const char* value = getenv(kPortVariables[i]);
      // Copied because later setenv or unsetenv calls may invalidate getenv's pointer; nullopt
      // keeps unset apart from set but empty.
      saved_[i] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(kPortVariables[i]);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) {
      if (saved_[i]) {
        // The 1 allows overwriting, so a value left by the last row is replaced.
        setenv(kPortVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kPortVariables[i]);
      }
    }
  }
  std::optional<std::string> saved_[4];
};

struct Case {
  std::uint8_t port;
  const char* variable;  // nullptr: leave it unset
  // Must not be null when variable is given, as it goes straight to setenv.
  const char* value;
  std::optional<std::string> expected;
};

TEST_F(PortTableTest, EachPortNamesItsDevice) {
  const Case cases[] = {
      {1, nullptr, nullptr, "/dev/ttyS0"},
      {2, nullptr, nullptr, "/dev/ttyS1"},
      {3, nullptr, nullptr, "/dev/ttyS2"},
      {4, nullptr, nullptr, "/dev/ttyS3"},
      {1, "MIRTO_COM1", "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {4, "MIRTO_COM4", "/dev/serial/by-id/usb-FTDI_FT232R_A10K-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R_A10K-if00-port0"},
      {2, "MIRTO_COM2", "", std::nullopt},            // set but empty: not present
      {3, "MIRTO_COM1", "/dev/ttyUSB0", "/dev/ttyS2"},  // another port's variable changes nothing
      {0, nullptr, nullptr, std::nullopt},
      {5, "MIRTO_COM1", "/dev/ttyUSB0", std::nullopt},
      {255, nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // int{} prints the port as a number; a uint8_t would stream as a character.
    SCOPED_TRACE(::testing::Message() << "COM" << int{c.port} << " " << (c.variable ? c.variable : "-") << "="
                                    << (c.value ? c.value : "-"));
    // Rows share one environment, so clearing it keeps results independent of row order.
    for (const char* name : kPortVariables) unsetenv(name);
    if (c.variable) setenv(c.variable, c.value, 1);
    EXPECT_EQ(PortDevicePath(c.port), c.expected);
  }
}

}  // namespace
}  // namespace mirto::platform
