#pragma once
// Calls to outside services, by service and outcome:
// ok (2xx reply), error_status (any other reply), failed (no reply).

#include <string_view>

namespace nd::metrics {

enum class OutsideService { marketplace, scraper_service, recommender };
enum class CallOutcome { ok, error_status, failed };

// The outcome of a reply status (0 when no reply came).
CallOutcome call_outcome(long status);
void count_outside_call(OutsideService service, CallOutcome outcome);
// Makes every series now, so a scrape shows zeros before the first call.
void register_outside_call_metrics();

}  // namespace nd::metrics
