// The API description and the page that renders it. Both are built into
// the binary (api/CMakeLists.txt), so they need no files at run time.

#include <string>

#include "api/assets.hpp"
#include "handlers/handler.hpp"

namespace nd::handlers {

void Handler::GetOpenApiDocument(const http::Request&, http::Response& res) const {
  res.json(200, std::string(api::openapi_document()));
}

void Handler::GetApiDocsPage(const http::Request&, http::Response& res) const {
  res.write(200, "text/html; charset=utf-8", std::string(api::docs_page()));
}

}  // namespace nd::handlers
