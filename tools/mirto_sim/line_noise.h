// Random single-byte damage on the line, repeatable from a seed: on average one byte in
// `one_in` is dropped, has one bit flipped, or is followed by an inserted random byte.
//
//   LineNoise noise(40, 7);
//   std::string note;
//   const auto bytes = noise.Pass(b, note);   // 0, 1 or 2 bytes go on; `note` says what happened
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mirto::sim {

class LineNoise {
 public:
  LineNoise(int one_in, std::uint32_t seed) : one_in_(one_in), random_(seed) {}

  // What the line makes of byte `b`; `note` is empty when it passes whole.
  [[nodiscard]] std::vector<std::uint8_t> Pass(std::uint8_t b, std::string& note);
  [[nodiscard]] int faults() const { return faults_; }

 private:
  int one_in_;
  std::mt19937 random_;  // its output sequence is fixed by the standard: same seed, same faults
  int faults_ = 0;
};

}  // namespace mirto::sim
