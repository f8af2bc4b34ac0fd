/*
 * Matches peer addresses against a list of CIDR networks. parse_cidr turns text into a cidr_t and
 * refuses set host bits, cidr_text prints one back, and address_allowed checks a sockaddr against
 * the list through prefix_matches, folding IPv4-mapped IPv6 peers into IPv4.
 */
#include "server/access_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "util/numbers.h"

namespace {

// Compares the whole bytes first, then the top `rest` bits of the next byte. For bits 12: whole 1,
// rest 4, mask 0xf0. When bits is a multiple of 8 it returns before reading a[whole], so /32 never
// reads past the 4 bytes.
bool prefix_matches(const unsigned char* a, const unsigned char* net, int bits) {
  int whole = bits / 8;
  if (memcmp(a, net, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (net[whole] & mask);
}

// Bit i lives in byte i/8 under mask 0x80 >> (i % 8). Every bit from index `bits` onward must be
// clear.
bool host_bits_zero(const unsigned char* addr, int len, int bits) {
  for (int i = 0; i < len * 8; i++) {
    if (i < bits) continue;
    if (addr[i / 8] & (0x80 >> (i % 8))) return false;
  }
  return true;
}

}  // namespace

bool parse_cidr(const std::string& text, cidr_t* out) {
  size_t slash = text.find('/');
  std::string host = text.substr(0, slash);
  cidr_t c;
  if (inet_pton(AF_INET, host.c_str(), c.addr) == 1) {
    c.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), c.addr) == 1) {
    c.family = AF_INET6;
  } else {
    return false;
  }
  // Without a slash the prefix is the full width, which names one host.
  const int max = c.family == AF_INET ? 32 : 128;
  int64_t bits = max;
  if (slash != std::string::npos) {
    std::string b = text.substr(slash + 1);
    // Digits only: no sign, no blanks.
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos ||
        !parse_int64_in(b.c_str(), 0, max, &bits))
      return false;
  }
  c.bits = static_cast<int>(bits);
  if (!host_bits_zero(c.addr, c.family == AF_INET ? 4 : 16, c.bits)) return false;
  *out = c;
  return true;
}

std::string cidr_text(const cidr_t& c) {
  char b[INET6_ADDRSTRLEN] = "";
  inet_ntop(c.family, c.addr, b, sizeof b);
  return std::string(b) + "/" + std::to_string(c.bits);
}

bool address_allowed(const std::vector<cidr_t>& list, const struct sockaddr* sa) {
  if (list.empty()) return true;
  unsigned char v4[4];
  const unsigned char* v6 = nullptr;
  bool is_v4 = false;
  if (sa->sa_family == AF_INET) {
    memcpy(v4, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    is_v4 = true;
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr* a = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // Rewriting ::ffff:a.b.c.d to its 4 IPv4 bytes lets IPv4 entries match it; IPv6 entries are
    // then never tried.
    if (IN6_IS_ADDR_V4MAPPED(a)) {
      memcpy(v4, &a->s6_addr[12], 4);
      is_v4 = true;
    } else {
      v6 = a->s6_addr;
    }
  } else {
    // Any other family is refused whenever the list is not empty.
    return false;
  }
  for (const cidr_t& c : list) {
    if (is_v4 && c.family == AF_INET && prefix_matches(v4, c.addr, c.bits)) return true;
    if (!is_v4 && c.family == AF_INET6 && prefix_matches(v6, c.addr, c.bits)) return true;
  }
  return false;
}
