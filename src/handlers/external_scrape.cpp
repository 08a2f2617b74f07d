// Asking the external scraper service to crawl a seller.

#include "core/log.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "services/external_service.hpp"

namespace nd::handlers {

void Handler::TriggerSellerScrape(const http::Request& req, http::Response& res) const {
  std::string seller = req.param("seller");
  if (seller.empty()) return reply_error(res, 400, "Seller name is required");

  // Two different failures answer 500: here the call itself failed, which is logged and sent with
  // the client's error text; further down a reply did arrive but with Success false, and its own
  // Error text is passed on unlogged.
  auto reply = external_service->TriggerScraper(seller);
  if (!reply) {
    log::info("Error calling scraper service: {}", reply.error().message());
    return reply_error(res, 500, "Failed to trigger scraper: " + reply.error().message());
  }
  if (!reply->Success) return reply_error(res, 500, reply->Error);
  reply_message(res, 201, reply->Message);
}

}  // namespace nd::handlers
