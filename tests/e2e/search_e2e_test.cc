// `mirto search` against the virtual register: it reports the port and speed code where the
// register answered, and puts nothing on the line but the device-type probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/driver_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

TEST(SearchE2eTest, FindsTheRegisterAndSendsOnlyTheProbe) {
  TempDir dir;
  TempDir aside;
  // Speed code 0, the first one probed: a wrong speed would cost a silent probe's wait.
  SimProcess sim({"--speed", "0", "-v"}, aside / "sim.trace");
  ASSERT_TRUE(sim.started());
  dir.Write("mirtof.cfg", "DSPEED=1\r\nLOG_ON=1\r\nPATH_D=mirto.cfg\r\n");
  DriverProcess driver(dir.path(), {"search"}, WithPorts({"", sim.device(), "", ""}, dir.path(), aside.path()));
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 0);
  const std::string out = driver.Stdout();
  EXPECT_NE(out.find("Обнаружено устройство: порт COM 2, скорость 0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("порт COM 1,"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - std::string("Поиск закончен.\n").size()), "Поиск закончен.\n") << out;

  // One probe reached the register: STX, count 1, 0xFC, its check byte; then the closing ENQ.
  const std::vector<std::uint8_t> received = ReceivedBytes(aside.Read("sim.trace"));
  std::vector<std::uint8_t> blocks;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i] != 0x02) continue;
    const std::size_t end = std::min(i + 4, received.size());
    blocks.insert(blocks.end(), received.begin() + static_cast<std::ptrdiff_t>(i),
                  received.begin() + static_cast<std::ptrdiff_t>(end));
    i = end - 1;
  }
  EXPECT_EQ(blocks, (std::vector<std::uint8_t>{0x02, 0x01, 0xFC, 0xFD}));
  // Every probe is logged, the ports that are not there too.
  EXPECT_FALSE(dir.Read("downlev.log").empty());
}

}  // namespace
}  // namespace mirto::testing
