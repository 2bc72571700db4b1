/*
 * Decides with a seeded generator whether a byte passes, is lost, is altered or gains a follower,
 * and words the outcome for the trace.
 */
#include "line_noise.h"

#include <cstdio>

namespace mirto::sim {
namespace {

std::string Hex(unsigned b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b & 0xFF);
  return text;
}

}  // namespace

std::vector<std::uint8_t> LineNoise::Pass(std::uint8_t b, std::string& note) {
  note.clear();
  // With one_in_ at 1 every remainder is 0 and every byte is hit; at 0 or below nothing is drawn.
  if (one_in_ <= 0 || random_() % static_cast<unsigned>(one_in_) != 0) return {b};
  ++faults_;
  switch (random_() % 3) {
    case 0:
      note = "fault random: " + Hex(b) + " dropped";
      return {};
    case 1: {
      // Flipping one bit always changes the byte: 0x41 with bit 1 becomes 0x43.
      const auto flipped = static_cast<std::uint8_t>(b ^ (1u << (random_() % 8)));
      note = "fault random: " + Hex(b) + " became " + Hex(flipped);
      return {flipped};
    }
    default: {
      const auto inserted = static_cast<std::uint8_t>(random_());
      note = "fault random: " + Hex(inserted) + " inserted after " + Hex(b);
      return {b, inserted};
    }
  }
}

}  // namespace mirto::sim
