#include "search.h"
#include "error_stop.h"

#include <string>
#include <vector>

namespace mirto::frontend {
namespace {

constexpr char kHeader[] = "\x8F\xAE\xA8\xE1\xAA \xE3\xE1\xE2\xE0\xAE\xA9\xE1\xE2\xA2\xA0: ";  // Поиск устройства:
constexpr char kProgressPort[] = "\xAF\xAE\xE0\xE2 COM ";                                       // порт COM
constexpr char kProgressSpeed[] = " \xE1\xAA\xAE\xE0\xAE\xE1\xE2\xEC ";                           //  скорость
constexpr char kFoundPort[] =
    "\x8E\xA1\xAD\xA0\xE0\xE3\xA6\xA5\xAD\xAE \xE3\xE1\xE2\xE0\xAE\xA9\xE1\xE2\xA2\xAE: "
    "\xAF\xAE\xE0\xE2 COM ";                                              // Обнаружено устройство: порт COM
constexpr char kFoundSpeed[] = ", \xE1\xAA\xAE\xE0\xAE\xE1\xE2\xEC ";  // , скорость
constexpr char kDoneFound[] = "\x8F\xAE\xA8\xE1\xAA \xA7\xA0\xAA\xAE\xAD\xE7\xA5\xAD.";  // Поиск закончен.
constexpr char kDoneNothing[] =
    "\x8F\xAE\xA8\xE1\xAA \xA7\xA0\xAA\xAE\xAD\xE7\xA5\xAD. "
    "\x93\xE1\xE2\xE0\xAE\xA9\xE1\xE2\xA2 \xAD\xA5 \xAE\xA1\xAD\xA0\xE0\xE3\xA6\xA5\xAD\xAE.";  // Поиск закончен. Устройств не обнаружено.

}  // namespace

void SearchDevices(Console& console, const SearchProbe& probe) {
  console.Clear();
  console.Write(kHeader);
  const CursorPosition progress = console.Cursor();
  CursorPosition report = progress;

  // COM1..COM4 each, whether its device is there or not (a probe of a missing one fails as such).
  std::vector<SearchPlace> ports;
  for (int port = kFirstPortNumber; port <= kLastPortNumber; ++port) ports.push_back({"", port});
  const std::vector<Found> found = SearchPlaces(ports, [&](const SearchPlace& place, int speed_code) {
    const std::string port = std::to_string(place.port_number);
    EndIfStopRequested();
    console.MoveCursor(progress);
    console.Write(kProgressPort + port + kProgressSpeed + std::to_string(speed_code));
    if (probe(static_cast<std::uint8_t>(place.port_number), static_cast<std::uint8_t>(speed_code)) != ExchangeResult::Ok) {
      return false;
    }
    // The line end at the report position leaves the rest of that row, and so the progress
    // text on row 1, as it stands.
    console.MoveCursor(report);
    console.LineEnd();
    console.Write(kFoundPort + port + kFoundSpeed + std::to_string(speed_code));
    report = console.Cursor();
    return true;
  });

  console.MoveCursor(report);
  console.LineEnd();
  console.Write(found.empty() ? kDoneNothing : kDoneFound);
  console.LineEnd();
}

}  // namespace mirto::frontend
