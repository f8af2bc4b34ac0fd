/*
 * Checks how network lists are parsed and matched. parse_cidr must accept IPv4 and IPv6 networks
 * or bare hosts, and refuse malformed text or a network with host bits set; cidr_text must then
 * print the canonical form. address_allowed must decide a peer against a list of parsed networks.
 * Two helpers build peers as sockaddr_storage, so one table can mix address families, including
 * IPv4-mapped IPv6 peers that must match IPv4 networks.
 */
#include "server/access_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(AccessList, ParsesNetworksAndRefusesWhatIsNotOne) {
  struct {
    const char* text;
    bool ok;
    const char* shown;  // cidr_text when ok
  } cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0/8"},
      {"192.0.2.7", true, "192.0.2.7/32"},
      {"0.0.0.0/0", true, "0.0.0.0/0"},
      {"fd00::/8", true, "fd00::/8"},
      {"::1", true, "::1/128"},
      {"2001:db8::/32", true, "2001:db8::/32"},
      {"10.0.0.1/8", false, nullptr},   // host bits set: most likely a mistake
      {"fd00::1/8", false, nullptr},
      {"10.0.0.0/33", false, nullptr},
      {"::/129", false, nullptr},
      {"10.0.0.0/", false, nullptr},
      {"10.0.0.0/+8", false, nullptr},
      {"10.0.0.0/ 8", false, nullptr},
      {"10.0.0/8", false, nullptr},
      {"host.example/8", false, nullptr},
      {"", false, nullptr},
      {"fe80::1%eth0", false, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    cidr_t n;
    // A bare address reads as a full-length prefix, /32 or /128, as the printed forms show. A
    // scope suffix, a signed or spaced prefix length, a missing length and a length beyond the
    // family's bits are all refused.
    EXPECT_EQ(c.ok, parse_cidr(c.text, &n));
    if (c.ok) {
      EXPECT_EQ(c.shown, cidr_text(n));
    }
  }
}

// Builds an IPv4 peer in zeroed storage. The inet_pton result is not checked, so each literal
// given here must be valid.
sockaddr_storage v4(const char* a) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, a, &in->sin_addr);
  return ss;
}

sockaddr_storage v6(const char* a) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
  in->sin6_family = AF_INET6;
  inet_pton(AF_INET6, a, &in->sin6_addr);
  return ss;
}

TEST(AccessList, MatchesPeersAgainstTheNetworks) {
  std::vector<cidr_t> list;
  for (const char* n : {"10.1.0.0/16", "192.0.2.7", "fd00::/8", "198.51.100.128/25"}) {
    cidr_t c;
    ASSERT_TRUE(parse_cidr(n, &c)) << n;
    list.push_back(c);
  }
  struct {
    const char* name;
    sockaddr_storage peer;
    bool allowed;
  } cases[] = {
      {"inside a /16", v4("10.1.200.3"), true},
      {"next to it", v4("10.2.0.1"), false},
      {"the one host", v4("192.0.2.7"), true},
      {"its neighbour", v4("192.0.2.8"), false},
      {"upper half of a /25", v4("198.51.100.200"), true},
      {"lower half", v4("198.51.100.127"), false},
      {"IPv6 in fd00::/8", v6("fd12:3456::1"), true},
      {"IPv6 outside", v6("2001:db8::1"), false},
      {"IPv4 on a dual-stack socket", v6("::ffff:10.1.0.9"), true},
      {"mapped, outside", v6("::ffff:10.9.0.9"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.allowed, address_allowed(list, reinterpret_cast<sockaddr*>(&c.peer)));
  }
  // No --allow: everyone.
  sockaddr_storage any = v4("203.0.113.1");
  EXPECT_TRUE(address_allowed({}, reinterpret_cast<sockaddr*>(&any)));
}

}  // namespace
