/*
 * Pins down how a client's address is worked out when requests arrive through proxies. The tests
 * follow the data: text is parsed into ranges and matched, addresses are rewritten into one
 * spelling, and then a peer and its headers are reduced to a single client address. That last step
 * needs both earlier ones, because hops are matched against the trusted ranges and the answer
 * comes back in the canonical spelling.
 */
#include "hosting/TrustedProxies.h"

#include <gtest/gtest.h>

using namespace hosting;

namespace {

// Calling value() on a failed parse throws, so a mistyped range stops the test instead of silently
// shrinking the trusted list.
std::vector<TAddressRange> Ranges(std::initializer_list<const char*> texts) {
  std::vector<TAddressRange> ranges;
  for (const char* text : texts)
    ranges.push_back(TAddressRange::Parse(text).value());
  return ranges;
}

TEST(TrustedProxies, RangesParseAndMatch) {
  // A prefix may be as long as the address and no longer: 32 bits for IPv4, 128 for IPv6.
  EXPECT_FALSE(TAddressRange::Parse("10.0.0.0/33"));
  EXPECT_FALSE(TAddressRange::Parse("::1/129"));
  EXPECT_FALSE(TAddressRange::Parse("10.0.0.0/"));
  EXPECT_FALSE(TAddressRange::Parse("10.0.0.0/-1"));
  EXPECT_FALSE(TAddressRange::Parse("localhost"));
  EXPECT_FALSE(TAddressRange::Parse("10.0.0"));

  const struct {
    const char* range;
    const char* address;
    bool contained;
  } cases[] = {
      {"10.0.0.0/8", "10.200.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"::1", "0:0:0:0:0:0:0:1", true}, // the server's own IPv6 form
      {"fd00::/8", "FD12:0:0:0:0:0:0:1", true},
      {"fd00::/8", "fe80::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true}, // mapped IPv4 is IPv4
      {"::/0", "127.0.0.1", false},            // families never mix
      {"10.0.0.0/8", "not an address", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.contained, TAddressRange::Parse(c.range)->Contains(c.address))
        << c.range << " " << c.address;
}

TEST(TrustedProxies, AddressesAreWrittenInTheServersOwnForm) {
  // The canonical IPv6 form has eight groups in upper case, without leading zeros and without
  // "::", so equal addresses compare equal as strings.
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.12.3", "10.0.12.3"},
      {"192.168.100.99", "192.168.100.99"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"2001:db8::f00:ff:abcd", "2001:DB8:0:0:0:F00:FF:ABCD"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
      {"::ffff:127.0.0.1", "127.0.0.1"}, // mapped IPv4 is IPv4
  };
  for (const auto& c : cases)
    EXPECT_EQ(CanonicalAddress(c.text), std::optional<std::string>(c.written)) << c.text;
  EXPECT_FALSE(CanonicalAddress("10.0.0"));
}

TEST(TrustedProxies, ClientIsTheRightMostUntrustedHopOfATrustedPeer) {
  using THeaders = std::vector<std::pair<std::string, std::string>>;
  const auto trusted = Ranges({"127.0.0.1", "::1", "10.0.0.0/8"});
  const struct {
    const char* name;
    std::string peer;
    THeaders headers;
    std::string client;
  } cases[] = {
      {"untrusted peer names nobody",
       "203.0.113.9",
       {{"X-Forwarded-For", "127.0.0.1"}},
       "203.0.113.9"},
      {"trusted peer, no header", "127.0.0.1", {}, "127.0.0.1"},
      {"one hop", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.4"}}, "198.51.100.4"},
      {"a spoofed left part is skipped",
       "127.0.0.1",
       {{"X-Forwarded-For", "127.0.0.1, 198.51.100.4"}},
       "198.51.100.4"},
      {"trusted hops are passed",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.4,10.1.1.1, 10.2.2.2"}},
       "198.51.100.4"},
      {"every hop trusted: the left-most",
       "127.0.0.1",
       {{"X-Forwarded-For", "10.9.9.9, 127.0.0.1"}},
       "10.9.9.9"},
      {"header lines join in order",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.4"}, {"x-forwarded-for", "192.0.2.1"}},
       "192.0.2.1"},
      {"garbage ends the walk at the hop before",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.4, junk, 10.0.0.5"}},
       "10.0.0.5"},
      {"IPv6 client in the server's form",
       "0:0:0:0:0:0:0:1",
       {{"X-Forwarded-For", "2001:db8::17"}},
       "2001:DB8:0:0:0:0:0:17"},
      {"Forwarded",
       "127.0.0.1",
       {{"Forwarded",
         R"(for=192.0.2.60;proto=http;by=203.0.113.43, for="[2001:db8:cafe::17]:4711")"}},
       "2001:DB8:CAFE:0:0:0:0:17"},
      {"Forwarded with an IPv4 port and a trusted last hop",
       "127.0.0.1",
       {{"Forwarded", R"(For="192.0.2.60:8080", for=10.0.0.2)"}},
       "192.0.2.60"},
      {"Forwarded obfuscated node",
       "127.0.0.1",
       {{"Forwarded", "for=_hidden, for=10.0.0.2"}},
       "10.0.0.2"},
      {"X-Forwarded-For wins over Forwarded",
       "127.0.0.1",
       {{"Forwarded", "for=127.0.0.1"}, {"X-Forwarded-For", "198.51.100.4"}},
       "198.51.100.4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.client, ClientAddress(c.peer, c.headers, trusted)) << c.name;
  // With an empty list even the loopback peer is untrusted, so its header is ignored and the peer
  // itself is the client.
  EXPECT_EQ("127.0.0.1", ClientAddress("127.0.0.1", {{"X-Forwarded-For", "198.51.100.4"}}, {}))
      << "without a trusted list nothing is trusted";
}

} // namespace
