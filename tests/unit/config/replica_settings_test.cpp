/*
 * Checks that a comma-separated replica list parses into host and port pairs in the order given,
 * and that a parsed address turns back into the text it came from.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/replica_settings.hpp"

namespace nd::config {
namespace {

std::vector<std::string> addresses(std::string_view text) {
  std::vector<std::string> out;
  // Joining with a bar keeps an IPv6 host's own colons apart from the port.
  for (const ReplicaAddress& a : parse_replica_addresses(text, "5432")) out.push_back(a.Host + "|" + a.Port);
  return out;
}

using List = std::vector<std::string>;

TEST(ReplicaAddresses, HostAndPortPairsInOrder) {
  EXPECT_EQ(addresses(""), List{});
  EXPECT_EQ(addresses(" , ,"), List{});
  EXPECT_EQ(addresses("10.0.0.5:5433"), (List{"10.0.0.5|5433"}));
  EXPECT_EQ(addresses("a:1, b:2 ,c"), (List{"a|1", "b|2", "c|5432"}));  // a missing port is the primary's
  EXPECT_EQ(addresses("db.local:"), (List{"db.local|5432"}));
  EXPECT_EQ(addresses("[::1]:5433,[fe80::2]"), (List{"::1|5433", "fe80::2|5432"}));
}

TEST(ReplicaAddresses, WrittenBackAsGiven) {
  for (const char* text : {"10.0.0.5:5433", "[::1]:5433", "db.local:5432"}) {
    // The fallback port is one that none of the texts uses, so a port lost in parsing would come
    // back as 1.
    auto parsed = parse_replica_addresses(text, "1");
    ASSERT_EQ(parsed.size(), 1u) << text;
    EXPECT_EQ(address_text(parsed[0]), text);
  }
}

}  // namespace
}  // namespace nd::config
