// New sessions per client address: the bucket of each address, how addresses group, and
// what the REST dispatcher answers an address over its rate.

#include <gtest/gtest.h>

#include "server/ClientSessionLimit.h"
#include "server/SessionManager.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"
#include "app/Unit2.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// Hands the limit a clock that moves when a test adds to Now. The settings keep a pointer to this
// object, so it has to stay in place for as long as the limit is used.
struct TFakeClock {
  TClientSessionLimit::TClock::time_point Now{};
  TClientSessionLimitSettings Settings(double perSecond, double burst) {
    return {.PerSecond = perSecond, .Burst = burst, .Now = [this] { return Now; }};
  }
};

// Each admitted try uses up one session of the address's allowance, so calling this changes what
// later calls return.
int Admitted(TClientSessionLimit& limit, std::string_view address, int tries) {
  int admitted = 0;
  for (int i = 0; i < tries; ++i)
    admitted += limit.Admit(address);
  return admitted;
}

TEST(ClientSessionLimit, EachAddressHasItsBurstAndRefillsAtItsRate) {
  TFakeClock clock;
  TClientSessionLimit limit(clock.Settings(2, 5));
  EXPECT_EQ(Admitted(limit, "192.0.2.1", 8), 5);
  // At 2 per second the next session is due in half a second; the answer is in whole seconds and
  // comes out as 1, not 0.
  EXPECT_EQ(limit.RetryAfterSeconds("192.0.2.1"), 1);
  EXPECT_EQ(Admitted(limit, "192.0.2.2", 8), 5) << "another address is not held back";
  clock.Now += 1500ms;
  // 1.5 seconds at 2 per second refill 3 sessions.
  EXPECT_EQ(Admitted(limit, "192.0.2.1", 8), 3);
  clock.Now += 1h;
  // An hour at this rate would be 7200 sessions, but the bucket holds no more than its burst of 5.
  EXPECT_EQ(Admitted(limit, "192.0.2.1", 8), 5) << "a quiet spell refills no more than the burst";
  EXPECT_EQ(Admitted(limit, "", 100), 100) << "no address, no limit";
}

TEST(ClientSessionLimit, WithoutARateEveryoneIsAdmitted) {
  TClientSessionLimit limit;
  EXPECT_FALSE(limit.Enabled());
  EXPECT_EQ(Admitted(limit, "192.0.2.1", 1000), 1000);
}

// IPv6 addresses share a bucket by their first 64 bits, since one host can usually choose the rest
// freely. An IPv4 address written in IPv6 form shares the bucket of the plain one, and text that
// does not parse is its own key.
TEST(ClientSessionLimit, AddressesGroupAsOneHostHoldsThem) {
  const struct {
    const char* address;
    const char* key;
  } rows[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"0:0:0:0:0:0:0:1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(TClientSessionLimit::KeyOf(row.address), row.key) << row.address;
}

TEST(ClientSessionLimit, ForgottenBucketsComeBackFull) {
  TFakeClock clock;
  TClientSessionLimit limit(clock.Settings(1, 2));
  EXPECT_EQ(Admitted(limit, "192.0.2.1", 3), 2);
  // Enough other addresses to make the limit drop the buckets that are full again.
  for (int i = 0; i < 3000; ++i)
    limit.Admit("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  // The clock has not moved, so this bucket is still empty. Dropping it would hand the address a
  // new burst of 2.
  EXPECT_EQ(Admitted(limit, "192.0.2.1", 3), 0) << "an empty bucket is kept";
  // Ten seconds at 1 per second fill the bucket back to 2. From then on a dropped bucket and a
  // kept one give the same answer, so forgetting it costs nothing.
  clock.Now += 10s;
  for (int i = 0; i < 3000; ++i)
    limit.Admit("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  EXPECT_EQ(Admitted(limit, "192.0.2.1", 3), 2);
}

class SessionFlood : public ::testing::Test {
protected:
  void SetUp() override { TClientSessionLimit::Instance().Configure({.PerSecond = 1, .Burst = 3}); }
  // The limit is one object for the whole process, so it goes back to the default of no rate;
  // otherwise later tests in the same run could be refused sessions.
  void TearDown() override { TClientSessionLimit::Instance().Configure({}); }
};

TEST_F(SessionFlood, AnAddressOverItsRateIsRefusedNewSessionsButKeepsItsOwn) {
  const webtesting::TTestServer server{hosting::WebModuleClassOf<web::TWebModule2>()};
  const std::string call = "GET /ds/rest/TServerMethods1/EchoString/x HTTP/1.1\r\nHost: x\r\n";
  std::string pragma;
  for (int i = 0; i < 3; ++i) {
    const auto reply = webtesting::ParseReply(server.Exchange(call + "\r\n"));
    ASSERT_EQ(reply.StatusCode, 200);
    pragma = reply.Header("Pragma");
  }
  for (const char* context : {"/ds/rest/TServerMethods1/EchoString/x", "/ds/json", "/ds/cache"}) {
    const auto refused = webtesting::ParseReply(
        server.Exchange(std::string("GET ") + context + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(refused.StatusCode, 429) << context;
    EXPECT_EQ(refused.Header("Retry-After"), "1") << context;
    EXPECT_EQ(
        refused.Body,
        R"({"error":"Too many new sessions from this address; send the session identifier of an earlier reply back, or retry later"})")
        << context;
  }
  // The header value starts with the 10 characters of "dssession=", and the identifier runs from
  // there to the first comma.
  const std::string sid = pragma.substr(10, pragma.find(',') - 10);
  const auto kept =
      webtesting::ParseReply(server.Exchange(call + "Pragma: dssession=" + sid + "\r\n\r\n"));
  EXPECT_EQ(kept.StatusCode, 200) << "a session it holds still answers";
  // The IPv6 loopback has a different key from the IPv4 one and so a full bucket. Systems without
  // it skip this step.
  if (webtesting::SystemHasIPv6Loopback()) {
    const auto other = webtesting::ParseReply(server.Exchange(call + "\r\n", true));
    EXPECT_EQ(other.StatusCode, 200) << "another address still opens sessions";
  }
}

} // namespace
} // namespace server
