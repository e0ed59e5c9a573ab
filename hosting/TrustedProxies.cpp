/*
 * Finds the address a request is credited to when it may have come through proxies. ClientAddress
 * checks the peer against the trusted ranges first; only then does NamedHops read the headers, and
 * the hops are walked from the nearest proxy outwards. Ranges, peers and hops are all parsed by
 * AddressBytes, so addresses are compared by their bytes and not by their spelling. AddressText
 * turns bytes back into the text that ClientAddress returns for a named hop. No state is kept
 * between calls, and text that is no address gives an empty optional, not an exception.
 */
#include "hosting/TrustedProxies.h"

#include <cstring>

#include <arpa/inet.h>

#include "hosting/HttpText.h"

namespace hosting {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The bytes of an IPv4 or IPv6 address; an IPv4-mapped IPv6 address counts as IPv4.
std::optional<std::pair<bool, std::array<uint8_t, 16>>> AddressBytes(std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing zero, so text of that size or more cannot be an address.
  // The copy below is needed because inet_pton reads up to a zero byte, which a string_view need
  // not have.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
    return std::nullopt;
  const std::string zeroEnded(text);
  std::array<uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, zeroEnded.c_str(), bytes.data()) == 1)
    return std::pair{false, bytes};
  if (::inet_pton(AF_INET6, zeroEnded.c_str(), bytes.data()) != 1)
    return std::nullopt;
  static constexpr uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes.data(), Mapped, sizeof Mapped) == 0) {
    std::array<uint8_t, 16> v4{};
    std::memcpy(v4.data(), bytes.data() + 12, 4);
    return std::pair{false, v4};
  }
  return std::pair{true, bytes};
}

// One "for=" node of "Forwarded": quotes, the brackets of an IPv6 address and a port
// taken off.
std::string_view ForwardedNode(std::string_view value) {
  value = Trimmed(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  // "[2001:db8::1]:4711" gives "2001:db8::1". Without the closing bracket the node becomes empty,
  // which later fails to parse and ends the walk.
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    return close == std::string_view::npos ? std::string_view() : value.substr(1, close - 1);
  }
  if (const size_t colon = value.find(':');
      colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
    value = value.substr(0, colon); // IPv4 with a port
  return value;
}

// Appends to out, so several header lines build one list. Empty pieces are kept, and the pieces
// point into text, which must outlive them.
void SplitList(std::string_view text, char separator, std::vector<std::string_view>& out) {
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '"')
      quoted = !quoted;
    // The loop runs one step past the end so that the last piece, which no separator closes, is
    // added too.
    if (i == text.size() || (text[i] == separator && !quoted)) {
      out.push_back(Trimmed(text.substr(start, i - start)));
      start = i + 1;
    }
  }
}

// The hops the headers name, from the client's end to the nearest proxy.
std::vector<std::string_view>
NamedHops(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string_view> hops;
  for (const auto& [name, value] : headers)
    if (SameText(name, "X-Forwarded-For"))
      SplitList(value, ',', hops);
  // SplitList adds at least one piece, so even an empty X-Forwarded-For line keeps Forwarded from
  // being read.
  if (!hops.empty())
    return hops;
  for (const auto& [name, value] : headers) {
    if (!SameText(name, "Forwarded"))
      continue;
    std::vector<std::string_view> elements;
    SplitList(value, ',', elements);
    for (std::string_view element : elements) {
      std::vector<std::string_view> pairs;
      SplitList(element, ';', pairs);
      std::string_view node; // an element without "for" names no address
      for (std::string_view pair : pairs) {
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && SameText(Trimmed(pair.substr(0, equals)), "for"))
          node = ForwardedNode(pair.substr(equals + 1));
      }
      // An empty node still takes its place in the list, so the walk stops at it instead of
      // passing over to hops farther out.
      hops.push_back(node);
    }
  }
  return hops;
}

bool IsTrusted(std::string_view address, const std::vector<TAddressRange>& trusted) {
  for (const TAddressRange& range : trusted)
    if (range.Contains(address))
      return true;
  return false;
}

} // namespace

std::optional<TAddressRange> TAddressRange::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  const auto address = AddressBytes(text.substr(0, slash));
  if (!address)
    return std::nullopt;
  TAddressRange range;
  range.IPv6 = address->first;
  range.Bytes = address->second;
  const int bits = range.IPv6 ? 128 : 32;
  // Without a "/" the whole address must match: 32 bits for IPv4, 128 for IPv6.
  range.Prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // At most three digits, and nothing but digits, so stoi can neither throw nor overflow; a
    // value such as 33 for IPv4 is refused after it.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    range.Prefix = std::stoi(std::string(digits));
    if (range.Prefix > bits)
      return std::nullopt;
  }
  return range;
}

bool TAddressRange::Contains(std::string_view address) const {
  const auto bytes = AddressBytes(address);
  if (!bytes || bytes->first != IPv6)
    return false;
  for (int bit = 0; bit < Prefix; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((bytes->second[bit / 8] & mask) != (Bytes[bit / 8] & mask))
      return false;
  }
  return true;
}

// Written by hand: every accepted connection's peer is formatted, and the C library's
// formatting costs as much as a third of reading its request.
std::string AddressText(bool ipv6, const uint8_t* bytes) {
  // The longest text is eight groups of four digits with seven colons, 39 characters.
  char text[40];
  size_t length = 0;
  if (!ipv6) {
    for (int i = 0; i < 4; ++i) {
      if (i)
        text[length++] = '.';
      const unsigned value = bytes[i];
      if (value >= 100)
        text[length++] = static_cast<char>('0' + value / 100);
      if (value >= 10)
        text[length++] = static_cast<char>('0' + value / 10 % 10);
      text[length++] = static_cast<char>('0' + value % 10);
    }
    return std::string(text, length);
  }
  static constexpr char Hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) {
    if (i)
      text[length++] = ':';
    const unsigned value = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (value >> shift) & 0xF;
      // Leading zeros are left out, but the last digit is written regardless, so 0x0DB8 gives
      // "DB8" and a zero group gives "0".
      if (digit || started || shift == 0) {
        text[length++] = Hex[digit];
        started = true;
      }
    }
  }
  return std::string(text, length);
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
  const auto bytes = AddressBytes(text);
  if (!bytes)
    return std::nullopt;
  return AddressText(bytes->first, bytes->second.data());
}

std::string ClientAddress(const std::string& peer,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::vector<TAddressRange>& trusted) {
  if (trusted.empty() || !IsTrusted(peer, trusted))
    return peer;
  std::string client = peer;
  const std::vector<std::string_view> hops = NamedHops(headers);
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = CanonicalAddress(*hop);
    if (!address)
      break; // what lies beyond a hop we cannot read is not known to be true
    client = *address;
    if (!IsTrusted(client, trusted))
      break;
  }
  return client;
}

} // namespace hosting
