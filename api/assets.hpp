#pragma once
// The API description and its docs page, embedded at build time from
// api/openapi.json and api/docs.html (see api/CMakeLists.txt).

#include <string_view>

namespace nd::api {

// The OpenAPI 3.1 document, as JSON text.
std::string_view openapi_document();
// The HTML page that fetches /openapi.json and renders it.
std::string_view docs_page();

}  // namespace nd::api
