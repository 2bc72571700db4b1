// The C handle around a Device, for the C ABI and for the library's own tests and fuzz targets.
#pragma once

#include <string>

#include "mirto/mirto.h"
#include "mirto/mirto.hpp"

struct mirto_device {
  explicit mirto_device(mirto::Device opened) : device(std::move(opened)) {}
  mirto::Device device;
  std::string last_message;
  int last_outcome = MIRTO_NOT_SENT;
  std::string last_warning;
};
