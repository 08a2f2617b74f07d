/*
 * Holds one row per setting: its name, kind, default as text, bounds, and two functions that store
 * a checked value in Config and print it back. check_setting turns text into a SettingValue whose
 * alternative depends on the kind, and the row's fill function reads that same alternative, so the
 * two must agree. Rows are filled in table order, which matters where one setting reads another's
 * field.
 */
#include "config/settings_table.hpp"

#include <charconv>
#include <chrono>
#include <climits>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.hpp"

namespace nd::config {
namespace {

// Counts of the HTTP server: far beyond any sensible setting.
constexpr long long kCountMax = 1'000'000;
// PostgreSQL's limit for its time-outs, in milliseconds.
constexpr long long kPgMax = INT_MAX;
// PostgreSQL's limit for max_parallel_workers_per_gather.
constexpr long long kPgMaxParallelWorkers = 1024;

// The field `Member` of the group `Group` of Config.
template <auto Group, auto Member>
auto& field(Config& c) {
  return (c.*Group).*Member;
}
template <auto Group, auto Member>
const auto& field(const Config& c) {
  return (c.*Group).*Member;
}

// The field is named by template arguments, so the two lambdas capture nothing. The zero bounds
// are placeholders, as check_setting looks at bounds for number kinds only.
template <auto Group, auto Member>
Setting text(std::string_view name, std::string fallback) {
  return {name, Kind::text, std::move(fallback), 0, 0, {},
          [](Config& c, const SettingValue& v) { field<Group, Member>(c) = std::get<std::string>(v); },
          [](const Config& c) { return field<Group, Member>(c); }};
}

template <auto Group, auto Member>
Setting secret(std::string_view name) {
  // Storing works as for plain text; only show is replaced, so that the value itself does not
  // reach the start-up log.
  Setting s = text<Group, Member>(name, "");
  s.kind = Kind::secret;
  s.show = [](const Config& c) { return std::string(field<Group, Member>(c).empty() ? "(unset)" : "(set)"); };
  return s;
}

// A whole number stored as a count, a duration or a size in MiB.
template <Kind K, auto Group, auto Member>
Setting number(std::string_view name, long long fallback, long long min, long long max) {
  using Field = std::remove_cvref_t<decltype(field<Group, Member>(std::declval<Config&>()))>;
  // These tie the row's unit to the field's type. Without them a milliseconds row could fill a
  // seconds field, and 5000 would be stored as 5000 seconds.
  static_assert(K != Kind::milliseconds || std::is_same_v<Field, std::chrono::milliseconds>);
  static_assert(K != Kind::seconds || std::is_same_v<Field, std::chrono::seconds>);
  static_assert(K != Kind::count || std::is_integral_v<Field>);
  static_assert(K != Kind::mebibytes || std::is_same_v<Field, std::size_t>);
  // The default is kept as text so that it takes the same path through check_setting as a value
  // from the environment.
  return {name, K, std::to_string(fallback), min, max, {},
          [](Config& c, const SettingValue& v) {
            const long long n = std::get<long long>(v);
            if constexpr (K == Kind::mebibytes) {
              // A shift by 20 turns MiB into bytes: 64 becomes 67108864. The row's bounds are
              // checked before this, in MiB.
              field<Group, Member>(c) = static_cast<std::size_t>(n) << 20;
            } else {
              // This conversion does not check the range, so a row's max must fit its field; an
              // int field can take kPgMax at most.
              field<Group, Member>(c) = Field(n);
            }
          },
          [](const Config& c) {
            const auto& f = field<Group, Member>(c);
            if constexpr (K == Kind::mebibytes) {
              // Gives back the number that was set, since fill stored a whole number of MiB.
              return std::to_string(f >> 20);
            } else if constexpr (K == Kind::count) {
              return std::to_string(f);
            } else {
              return std::to_string(f.count());
            }
          }};
}

template <auto Group, auto Member>
Setting count(std::string_view name, long long fallback, long long min, long long max) {
  return number<Kind::count, Group, Member>(name, fallback, min, max);
}
template <auto Group, auto Member>
Setting millis(std::string_view name, long long fallback, long long min, long long max) {
  return number<Kind::milliseconds, Group, Member>(name, fallback, min, max);
}
template <auto Group, auto Member>
Setting seconds(std::string_view name, long long fallback, long long min, long long max) {
  return number<Kind::seconds, Group, Member>(name, fallback, min, max);
}
// The default and both bounds are in MiB, while the field holds bytes.
template <auto Group, auto Member>
Setting mebibytes(std::string_view name, long long fallback, long long min, long long max) {
  return number<Kind::mebibytes, Group, Member>(name, fallback, min, max);
}

// A count that may be left unset (`unset`, the default: empty, or the word
// kAuto when unset means derived from the machine): an optional field,
// empty when unset.
template <auto Group, auto Member>
Setting optional_count(std::string_view name, long long min, long long max, std::string unset = "") {
  using Field = std::remove_cvref_t<decltype(field<Group, Member>(std::declval<Config&>()))>;
  static_assert(std::is_integral_v<typename Field::value_type>);
  // `unset` is copied here, not moved, because the show function further down captures it as well
  // and the elements in the braces are evaluated in order.
  return {name, Kind::count, unset, min, max, {},
          [](Config& c, const SettingValue& v) {
            auto& f = field<Group, Member>(c);
            // check_setting hands over a string instead of a number when the setting is left
            // unset; that case clears the field.
            if (const long long* n = std::get_if<long long>(&v)) {
              f = static_cast<typename Field::value_type>(*n);
            } else {
              f.reset();
            }
          },
          [unset](const Config& c) {
            const auto& f = field<Group, Member>(c);
            // Prints the same word that is accepted as input, so a derived count shows as kAuto,
            // not as the number worked out later.
            return f ? std::to_string(*f) : unset;
          }};
}

// A count derived from the machine unless set.
template <auto Group, auto Member>
Setting derived_count(std::string_view name, long long min, long long max) {
  return optional_count<Group, Member>(name, min, max, std::string(kAuto));
}

// One of `choices`, stored as the enum value of the same position; the
// first is the default.
template <auto Group, auto Member>
Setting choice(std::string_view name, std::vector<std::string_view> choices) {
  using Field = std::remove_cvref_t<decltype(field<Group, Member>(std::declval<Config&>()))>;
  // The enumerators must run from 0 in the order of `choices`, because the position found by
  // check_setting is cast straight to the enum.
  static_assert(std::is_enum_v<Field>);
  std::string fallback(choices.front());
  return {name, Kind::choice, std::move(fallback), 0, 0, choices,
          [](Config& c, const SettingValue& v) { field<Group, Member>(c) = Field(std::get<long long>(v)); },
          [choices](const Config& c) {
            // at() throws if the field holds a value with no matching choice, rather than reading
            // past the list.
            return std::string(choices.at(static_cast<std::size_t>(field<Group, Member>(c))));
          }};
}

// DB_REPLICAS: a list whose missing ports are DB_PORT's (read earlier in
// the table).
Setting replica_list() {
  return {"DB_REPLICAS", Kind::text, "", 0, 0, {},
          [](Config& c, const SettingValue& v) {
            // With DB_PORT at 5432, "db2,[::1]:5433" gives db2 on 5432 and ::1 on 5433. Placed
            // above DB_PORT in the table, this row would see an empty port.
            c.Replicas.Servers = parse_replica_addresses(std::get<std::string>(v), c.Database.Port);
          },
          [](const Config& c) {
            std::string out;
            // Ports are written out even where the input left them to DB_PORT, so "db2" shows as
            // "db2:5432".
            for (const ReplicaAddress& a : c.Replicas.Servers) out += (out.empty() ? "" : ",") + address_text(a);
            return out;
          }};
}

using C = Config;
using Db = DatabaseConfig;
using Srv = ServerConfig;
using Ext = ExternalConfig;
using Be = BackendSettings;
using Ov = OverloadSettings;
using Ops = OpsSettings;
using Rep = ReplicaSettings;
using St = StateSettings;

// Row order is both fill order and log order. Each default must pass its own row's check: after a
// bad value, Load() checks the default without looking at the result.
std::vector<Setting> build_table() {
  return {
      text<&C::Database, &Db::Host>("DB_HOST", "localhost"),
      text<&C::Database, &Db::Port>("DB_PORT", "5432"),
      text<&C::Database, &Db::User>("DB_USER", "app"),
      secret<&C::Database, &Db::Password>("DB_PASSWORD"),
      text<&C::Database, &Db::Name>("DB_NAME", "records"),
      text<&C::Database, &Db::SSLMode>("DB_SSLMODE", "disable"),
      text<&C::Server, &Srv::Port>("PORT", "8000"),
      text<&C::Server, &Srv::Host>("HOST", "localhost"),
      text<&C::External, &Ext::ScraperServiceURL>("SCRAPER_SERVICE_URL", "http://localhost:8001"),
      text<&C::External, &Ext::RecommenderServiceURL>("RECOMMENDER_SERVICE_URL", "http://localhost:8002"),
      secret<&C::External, &Ext::ExchangeRateAPIKey>("EXCHANGE_RATE_API_KEY"),
      secret<&C::External, &Ext::DiscogsConsumerKey>("DISCOGS_CONSUMER_KEY"),
      secret<&C::External, &Ext::DiscogsConsumerSecret>("DISCOGS_CONSUMER_SECRET"),
      text<&C::External, &Ext::DiscogsAPIURL>("DISCOGS_API_URL", "https://api.discogs.com"),
      text<&C::External, &Ext::DiscogsWebsiteURL>("DISCOGS_WEBSITE_URL", "https://www.discogs.com"),
      text<&C::Server, &Srv::TrustedProxies>("TRUSTED_PROXIES", "127.0.0.1/8,::1"),
      millis<&C::Backend, &Be::PoolAcquireTimeout>("DB_POOL_ACQUIRE_TIMEOUT_MS", 5000, 0, kUnbounded),
      millis<&C::Backend, &Be::PoolIdleCloseAfter>("DB_POOL_IDLE_CLOSE_AFTER_MS", 30000, 0, kUnbounded),
      millis<&C::Backend, &Be::ReadStatementTimeout>("DB_READ_TIMEOUT_MS", 10000, 0, kPgMax),
      millis<&C::Backend, &Be::WriteStatementTimeout>("DB_WRITE_TIMEOUT_MS", 30000, 0, kPgMax),
      millis<&C::Backend, &Be::LockTimeout>("DB_LOCK_TIMEOUT_MS", 5000, 0, kPgMax),
      seconds<&C::Backend, &Be::ConnectTimeout>("DB_CONNECT_TIMEOUT_S", 5, 0, kPgMax),
      text<&C::Backend, &Be::TargetSessionAttrs>("DB_TARGET_SESSION_ATTRS", "read-write"),
      millis<&C::Backend, &Be::TcpUserTimeout>("DB_TCP_USER_TIMEOUT_MS", 10000, 0, kPgMax),
      seconds<&C::Backend, &Be::KeepalivesIdle>("DB_KEEPALIVES_IDLE_S", 5, 0, kPgMax),
      seconds<&C::Backend, &Be::KeepalivesInterval>("DB_KEEPALIVES_INTERVAL_S", 2, 0, kPgMax),
      count<&C::Backend, &Be::KeepalivesCount>("DB_KEEPALIVES_COUNT", 3, 0, kPgMax),
      optional_count<&C::Backend, &Be::ParallelWorkersPerGather>("DB_PARALLEL_WORKERS_PER_GATHER", 0,
                                                                 kPgMaxParallelWorkers),
      count<&C::Backend, &Be::SearchCountCacheEntries>("SEARCH_COUNT_CACHE_ENTRIES", 1024, 0, kCountMax),
      mebibytes<&C::Backend, &Be::StoredReplyBytes>("STORED_REPLIES_MB", 64, 0, kCountMax),
      count<&C::Backend, &Be::HttpMaxReplyBytes>("HTTP_CLIENT_MAX_REPLY_BYTES", 16 << 20, 0, kUnbounded),
      derived_count<&C::Overload, &Ov::Workers>("HTTP_WORKERS", 1, kCountMax),
      count<&C::Overload, &Ov::CrawlWorkers>("HTTP_CRAWL_WORKERS", 2, 1, kCountMax),
      derived_count<&C::Overload, &Ov::QueueLimit>("HTTP_QUEUE_LIMIT", 0, kCountMax),
      millis<&C::Overload, &Ov::QueueWait>("HTTP_QUEUE_WAIT_MS", 5000, 1, kCountMax),
      derived_count<&C::Overload, &Ov::ExpensiveLimit>("HTTP_EXPENSIVE_LIMIT", 1, kCountMax),
      count<&C::Overload, &Ov::RouteSharePercent>("HTTP_ROUTE_SHARE_PERCENT", 75, 1, 100),
      count<&C::Overload, &Ov::MaxConnections>("HTTP_MAX_CONNECTIONS", 10000, 1, kCountMax),
      mebibytes<&C::Overload, &Ov::BodyBudget>("HTTP_BODY_BUDGET_MB", 64, 1, kCountMax),
      seconds<&C::Overload, &Ov::ShutdownGrace>("HTTP_SHUTDOWN_GRACE_SECONDS", 10, 0, kCountMax),
      count<&C::Overload, &Ov::SseMaxSubscribers>("SSE_MAX_SUBSCRIBERS", 256, 0, kCountMax),
      millis<&C::Overload, &Ov::SseHeartbeat>("SSE_HEARTBEAT_MS", 15000, 1, kCountMax),
      millis<&C::Overload, &Ov::SsePollInterval>("SSE_POLL_INTERVAL_MS", 1000, 1, kCountMax),
      millis<&C::Ops, &Ops::ReadinessTimeout>("READINESS_DB_TIMEOUT_MS", 1000, 1, kUnbounded),
      seconds<&C::Ops, &Ops::CrawlProgressKeep>("CRAWL_PROGRESS_KEEP_SECONDS", 600, 1, kUnbounded),
      seconds<&C::Ops, &Ops::FollowCrawlInterval>("FOLLOW_CRAWL_INTERVAL", 86400, 1, kUnbounded),
      seconds<&C::Ops, &Ops::FollowCrawlLease>("FOLLOW_CRAWL_LEASE_SECONDS", 60, 1, kUnbounded),
      replica_list(),
      millis<&C::Replicas, &Rep::MaxLag>("DB_REPLICA_MAX_LAG_MS", 5000, 1, kUnbounded),
      millis<&C::Replicas, &Rep::CheckInterval>("DB_REPLICA_CHECK_INTERVAL_MS", 1000, 1, kUnbounded),
      text<&C::Replicas, &Rep::TargetSessionAttrs>("DB_REPLICA_TARGET_SESSION_ATTRS", "prefer-standby"),
      text<&C::State, &St::TokenFile>("DISCOGS_TOKEN_FILE", "discogs_token.json"),
      text<&C::State, &St::SellerHistoryFile>("SELLER_HISTORY_FILE", "user_inventories.json"),
      choice<&C::State, &St::SellerHistoryStore>("SELLER_HISTORY_STORE", {"file", "database"}),
  };
}

// The kinds whose text is parsed and held to min and max. A numeric kind left out here would come
// through check_setting as a string, and the std::get<long long> in its fill function would throw.
bool is_number(Kind kind) {
  return kind == Kind::count || kind == Kind::milliseconds || kind == Kind::seconds || kind == Kind::mebibytes;
}

}  // namespace

const std::vector<Setting>& settings_table() {
  // Built on the first call and kept until the program ends, so references to its rows stay valid;
  // the language makes this initialisation safe between threads.
  static const std::vector<Setting> table = build_table();
  return table;
}

// Returns false, with `out` untouched, for text the setting does not accept. The caller then asks
// again with empty text to get the default.
bool check_setting(const Setting& setting, std::string_view text, SettingValue& out) {
  if (text.empty()) text = setting.fallback;
  // Text is still empty here only when the default is empty too. kAuto counts as unset just for
  // rows that have it as their default; for other numbers it goes on to the parser and is refused.
  if (is_number(setting.kind) && (text.empty() || (text == kAuto && setting.fallback == kAuto))) {  // left unset
    // The empty string marks "unset" for optional_count's fill function. Rows made by number() do
    // not get here, as their default is digits.
    out = std::string();
    return true;
  }
  if (is_number(setting.kind)) {
    long long value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no blanks and stops at the first character that is not a digit, so " 5" and
    // "10s" are refused, as is a number too large for long long. With bounds 1 to 100, 100 passes
    // and 101 does not.
    if (err != std::errc{} || end != text.data() + text.size() || value < setting.min || value > setting.max) {
      return false;
    }
    out = value;
    return true;
  }
  if (setting.kind == Kind::choice) {
    for (std::size_t i = 0; i < setting.choices.size(); ++i) {
      // The match is exact, including case. For SELLER_HISTORY_STORE, "database" gives 1 and
      // "Database" is refused.
      if (setting.choices[i] == text) {
        out = static_cast<long long>(i);
        return true;
      }
    }
    return false;
  }
  // Text and secrets are accepted as they stand, so these kinds never lead to a warning.
  out = std::string(text);
  return true;
}

// Names the rule and the value used instead, but not the text that was refused. The order of the
// cases matters: choices go first because their bounds mean nothing.
std::string bad_value_warning(const Setting& s) {
  if (s.kind == Kind::choice) {
    return fmt::format("Warning: {} must be one of {}; using {}", s.name, fmt::join(s.choices, ", "), s.fallback);
  }
  // Among number rows, an empty default means an optional count without kAuto, such as
  // DB_PARALLEL_WORKERS_PER_GATHER.
  if (s.fallback.empty()) {
    return fmt::format("Warning: {} must be a whole number from {} to {}, or empty; leaving it unset", s.name, s.min,
                       s.max);
  }
  if (s.fallback == kAuto) {
    return fmt::format("Warning: {} must be a whole number from {} to {}, or {}; using {}", s.name, s.min, s.max, kAuto,
                       kAuto);
  }
  // Leaves out an upper limit that only stands for "none": -1 for DB_POOL_ACQUIRE_TIMEOUT_MS
  // reports "at least 0; using 5000".
  if (s.max == kUnbounded) {
    return fmt::format("Warning: {} must be a whole number of at least {}; using {}", s.name, s.min, s.fallback);
  }
  // For example, 150 for HTTP_ROUTE_SHARE_PERCENT reports "from 1 to 100; using 75".
  return fmt::format("Warning: {} must be a whole number from {} to {}; using {}", s.name, s.min, s.max, s.fallback);
}

}  // namespace nd::config
