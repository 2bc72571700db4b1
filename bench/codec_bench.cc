// The codec alone: how many request lines are encoded and answer frames formatted per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "codec/answer_decoding.h"
#include "codec/request_encoding.h"
#include "link/frame.h"

namespace {

using mirto::link::Frame;

void BM_BuildRequestSale(benchmark::State& state) {
  // A sale line: numbers, a fraction, an escaped comma and a Russian text.
  const std::string line = "30,12345,1.5,1,0,0,0,0,\x8C\xAE\xAB\xAE\xAA\xAE/, 1 \xAB";
  // One frame serves all iterations, so clearing it is not part of the measured time.
  Frame frame{};
  for (auto _ : state) {
    mirto::codec::BuildRequest(frame, 0x80, line, 0);
    // Makes the frame count as used, so the compiler can't drop the encoding as dead work.
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRequestSale);

void BM_FormatAnswerStatus(benchmark::State& state) {
  Frame frame{};
  // Byte 0 counts the bytes after it, code included, so the data ends at index 48.
  frame[0] = 48;
  frame[1] = 0x11;
  // Starts at 3 so that byte 2, the error code, stays 0. The cast keeps the low eight bits: i = 37
  // gives 259, stored as 3.
  for (int i = 3; i <= 48; ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  std::uint8_t field_structure = 0;
  for (auto _ : state) {
    std::string line = mirto::codec::FormatAnswer(frame, field_structure);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatAnswerStatus);

void BM_FormatAnswerTableText(benchmark::State& state) {
  Frame frame{};
  frame[0] = 84;
  frame[1] = 0x2E;
  const char name[] = "Table field, with a comma";
  // The bound leaves out the terminating zero: 25 characters fill bytes 3 to 27, and the bytes
  // from there to 43 stay 0.
  for (std::size_t i = 0; i + 1 < sizeof name; ++i) frame[3 + i] = static_cast<std::uint8_t>(name[i]);
  frame[44] = 20;
  std::uint8_t field_structure = 0;
  for (auto _ : state) {
    std::string line = mirto::codec::FormatAnswer(frame, field_structure);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatAnswerTableText);

}  // namespace

BENCHMARK_MAIN();
