// The search: every path at every speed code, as `mirto search` probes COM1..COM4.
#include "api/path_nul.h"
#include "command/command_execution.h"
#include "codec/command_codes.h"
#include "link/exchange.h"
#include "mirto/mirto.hpp"
#include "platform/port_table.h"
#include "files/interruptible_wait.h"
#include "platform/serial_tty.h"
#include "platform/tick_clock.h"

namespace mirto {
namespace {

// Makes one probe: asks for the device type at one speed and reports whether a valid exchange came
// of it. The port and clock live only for this call, so probes share no device state.
bool Answers(const std::string& path, std::uint8_t speed_code, std::uint8_t port_number,
             const std::atomic<bool>* cancel) {
  if (api::HoldsNul(path)) return false;
  platform::SerialTty port;
  platform::TickClock clock;
  port.UseDevicePath(path);
  port.UseCancelFlag(cancel);
  link::LinkDevices devices{port, clock};
  link::ExchangeSettings settings;  // the default time-out, no log
  link::Frame request{};
  // Byte 0 is the count, here 1 because the request is the command code alone.
  request[0] = 1;
  request[1] = kDeviceTypeCode;
  link::Frame answer;
  // The answer's content is ignored, and every result other than Ok simply means no.
  return link::Exchange(request, answer, port_number, speed_code, settings, devices) == link::ExchangeResult::Ok;
}

}  // namespace

// Tries speed codes in ascending order and keeps the first that answers, so a place gives at most
// one result.
std::vector<Found> SearchPlaces(std::span<const SearchPlace> places, const PlaceProbe& answers,
                                const std::atomic<bool>* cancel) {
  std::vector<Found> found;
  for (const SearchPlace& place : places) {
    for (int speed_code = kFirstSpeedCode; speed_code <= kLastSpeedCode; ++speed_code) {
      // Tested before each probe; a cancelled search still returns what it has found.
      if (files::Cancelled(cancel)) return found;
      if (answers(place, speed_code)) {
        found.push_back({place.path, speed_code, place.port_number});
        // Leaves only the speed loop; the next place is still tried.
        break;
      }
    }
  }
  return found;
}

std::vector<Found> Search(std::span<const std::string> paths, const SearchProgress& progress,
                          const std::atomic<bool>* cancel) {
  std::vector<SearchPlace> places;
  if (paths.empty()) {
    for (int n = kFirstPortNumber; n <= kLastPortNumber; ++n) {
      // Port numbers without a device path are skipped.
      if (auto path = platform::PortDevicePath(static_cast<std::uint8_t>(n))) places.push_back({*path, n});
    }
  } else {
    // Paths named by the caller carry port number 0.
    for (const std::string& path : paths) places.push_back({path, 0});
  }
  return SearchPlaces(
      places,
      [&](const SearchPlace& place, int speed_code) {
        // Called before the probe, so the caller sees the attempt that is about to run; an empty
        // `progress` is allowed.
        if (progress) progress(place.path, speed_code);
        return Answers(place.path, static_cast<std::uint8_t>(speed_code), static_cast<std::uint8_t>(place.port_number),
                       cancel);
      },
      cancel);
}

}  // namespace mirto
