// Short ways to write expected bytes in test tables: B({0x06, 0x01}), Repeat(0, 37), Text("abc"),
// Cat({...}).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace mirto::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
inline Bytes Repeat(int byte, std::size_t n) { return Bytes(n, static_cast<std::uint8_t>(byte)); }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace mirto::testing
