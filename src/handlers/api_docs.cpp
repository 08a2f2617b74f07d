// The API description and the page that renders it. Both are built into
// the binary (api/CMakeLists.txt), so they need no files at run time.

#include <string>

#include "api/assets.hpp"
#include "handlers/handler.hpp"
#include "http/entity_tag.hpp"

namespace nd::handlers {

// Built in, so each has one strong tag for the life of the process.
void Handler::GetOpenApiDocument(const http::Request&, http::Response& res) const {
  static const std::string tag = http::strong_tag_of(api::openapi_document());
  res.headers().set("ETag", tag);
  res.json(200, std::string(api::openapi_document()));
}

void Handler::GetApiDocsPage(const http::Request&, http::Response& res) const {
  static const std::string tag = http::strong_tag_of(api::docs_page());
  res.headers().set("ETag", tag);
  res.write(200, "text/html; charset=utf-8", std::string(api::docs_page()));
}

}  // namespace nd::handlers
