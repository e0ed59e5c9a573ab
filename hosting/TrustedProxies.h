#pragma once
// The client address of a request that came through proxies the server trusts: only a
// peer in the trusted list may name the client, in "X-Forwarded-For" or, when the request
// has none, in "Forwarded". Pure functions, so they are tested without sockets.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hosting {

// An address with a prefix length: "10.0.0.0/8", "::1", "192.0.2.7" (a whole address).
struct TAddressRange {
  bool IPv6 = false;
  std::array<uint8_t, 16> Bytes{};
  int Prefix = 0; // leading bits that must match

  // Null when text is not an IPv4 or IPv6 address with an optional "/PREFIX" in range.
  static std::optional<TAddressRange> Parse(std::string_view text);
  bool Contains(std::string_view address) const;
};

// An address in the form the server writes a peer's: IPv4 dotted, IPv6 as eight
// upper-case hexadecimal groups without leading zeros. Null when text is no address.
std::optional<std::string> CanonicalAddress(std::string_view text);
// That form of an address's bytes: the first 4 for IPv4, 16 for IPv6.
std::string AddressText(bool ipv6, const uint8_t* bytes);

// The request's client address: peer unless peer is trusted and a header names one; then
// the right-most address not in trusted. When every named address is trusted, the
// left-most; a named value that is not an address ends the walk at the hop before it.
std::string ClientAddress(const std::string& peer,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::vector<TAddressRange>& trusted);

} // namespace hosting
