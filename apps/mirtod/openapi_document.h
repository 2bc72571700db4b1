// The OpenAPI 3.1 document of /api/v1 (apps/mirtod/openapi.json, kept by hand beside the code),
// built into the binary so that GET /api/v1/openapi.json needs no file at run time.
#pragma once

#include <string_view>

namespace mirto::daemon {

[[nodiscard]] std::string_view OpenApiDocument();

}  // namespace mirto::daemon
