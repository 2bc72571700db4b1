// Counters for /metrics, in the Prometheus text format: exchanges by device and result, the
// exchange time histogram, retries, queue length and whether a device is up. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mirto::daemon {

class Metrics {
 public:
  // Upper bounds of the exchange time buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};

  void Exchange(const std::string& device, int result, double seconds, int retries);
  void Request(int status);

  struct DeviceGauge {
    std::string name;
    std::size_t queue_length = 0;
    bool up = false;
  };
  // The whole page; the gauges are read at the time of the scrape.
  [[nodiscard]] std::string Render(const std::vector<DeviceGauge>& gauges) const;

 private:
  struct PerDevice {
    std::map<int, std::uint64_t> by_result;
    std::array<std::uint64_t, kBuckets.size()> buckets{};
    std::uint64_t count = 0;
    double sum = 0;
    std::uint64_t retries = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, PerDevice> devices_;
  std::map<int, std::uint64_t> requests_;
};

}  // namespace mirto::daemon
