// Which peers may connect at all: the --allow networks (CIDR blocks), checked
// on the address a connection comes from before anything else is done with
// it. An IPv4 peer reaching an IPv6 socket (::ffff:a.b.c.d) is matched as
// IPv4. Pure functions; any thread.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

// One network: `bits` leading bits of `addr` (IPv4 in its first 4 bytes).
struct cidr_t {
  int family = 0;           // AF_INET or AF_INET6
  unsigned char addr[16] = {};
  int bits = 0;             // 0..32 for IPv4, 0..128 for IPv6
};

// Parses "10.0.0.0/8", "fd00::/8", or an address alone (one host: /32 or
// /128). Host bits beyond the prefix must be zero ("10.0.0.1/8" is refused,
// since it most likely means something else). True with `out` filled.
bool parse_cidr(const std::string& text, cidr_t* out);

// The network as text, "10.0.0.0/8".
std::string cidr_text(const cidr_t& c);

// True when `sa` (AF_INET or AF_INET6) lies in one of `list`. An empty list
// allows every address.
bool address_allowed(const std::vector<cidr_t>& list, const struct sockaddr* sa);
