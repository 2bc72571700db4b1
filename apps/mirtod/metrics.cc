/*
 * Accumulates counts in memory as exchanges and HTTP responses are reported, and turns them into
 * one text page on request. Exchange and Request only add to the maps, and Render reads them under
 * the same mutex. Queue length and up state are not kept here: the caller passes them to Render.
 */
#include "metrics.h"

#include <cstdio>
#include <sstream>

namespace mirto::daemon {

void Metrics::Exchange(const std::string& device, int result, double seconds, int retries) {
  const std::lock_guard lock(mutex_);
  // The first exchange of a device creates its zeroed entry; until then it has no exchange or
  // retry series.
  PerDevice& d = devices_[device];
  ++d.by_result[result];
  // Buckets are cumulative, as Prometheus expects: 0.03 s adds one to every bucket from 0.05 up,
  // and 40 s adds to none, showing only in the count.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++d.buckets[i];
  }
  ++d.count;
  d.sum += seconds;
  // A negative number counts as 0, since converted to unsigned it would become a huge increment.
  d.retries += static_cast<std::uint64_t>(retries < 0 ? 0 : retries);
}

void Metrics::Request(int status) {
  const std::lock_guard lock(mutex_);
  ++requests_[status];
}

std::string Metrics::Render(const std::vector<DeviceGauge>& gauges) const {
  // Held for the whole page, so buckets, sum and count agree; Exchange and Request wait meanwhile.
  const std::lock_guard lock(mutex_);
  std::ostringstream out;
  out << "# HELP mirtod_exchanges_total Commands run on a register, by exchange result (0 ok, 1 failed, 3 no port, "
         "4 bad speed).\n# TYPE mirtod_exchanges_total counter\n";
  for (const auto& [name, d] : devices_) {
    for (const auto& [result, count] : d.by_result) {
      out << "mirtod_exchanges_total{device=\"" << name << "\",result=\"" << result << "\"} " << count << '\n';
    }
  }
  out << "# HELP mirtod_exchange_seconds Wall time of a command's exchanges.\n"
         "# TYPE mirtod_exchange_seconds histogram\n";
  for (const auto& [name, d] : devices_) {
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      char bound[32];
      std::snprintf(bound, sizeof bound, "%g", kBuckets[i]);
      out << "mirtod_exchange_seconds_bucket{device=\"" << name << "\",le=\"" << bound << "\"} " << d.buckets[i]
          << '\n';
    }
    // The +Inf bucket is the total count, so it needs no slot in kBuckets.
    out << "mirtod_exchange_seconds_bucket{device=\"" << name << "\",le=\"+Inf\"} " << d.count << '\n';
    out << "mirtod_exchange_seconds_sum{device=\"" << name << "\"} " << d.sum << '\n';
    out << "mirtod_exchange_seconds_count{device=\"" << name << "\"} " << d.count << '\n';
  }
  out << "# HELP mirtod_retries_total Blocks sent again or answers refused during exchanges.\n"
         "# TYPE mirtod_retries_total counter\n";
  for (const auto& [name, d] : devices_) {
    out << "mirtod_retries_total{device=\"" << name << "\"} " << d.retries << '\n';
  }
  out << "# HELP mirtod_queue_length Commands waiting for a register.\n# TYPE mirtod_queue_length gauge\n";
  for (const DeviceGauge& g : gauges) {
    out << "mirtod_queue_length{device=\"" << g.name << "\"} " << g.queue_length << '\n';
  }
  out << "# HELP mirtod_device_up 1 when the register answered its last exchange or search.\n"
         "# TYPE mirtod_device_up gauge\n";
  for (const DeviceGauge& g : gauges) {
    out << "mirtod_device_up{device=\"" << g.name << "\"} " << (g.up ? 1 : 0) << '\n';
  }
  out << "# HELP mirtod_http_responses_total HTTP responses by status.\n# TYPE mirtod_http_responses_total counter\n";
  for (const auto& [status, count] : requests_) {
    out << "mirtod_http_responses_total{status=\"" << status << "\"} " << count << '\n';
  }
  return out.str();
}

}  // namespace mirto::daemon
