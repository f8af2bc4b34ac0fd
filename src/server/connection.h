// One agent connection, from accepting it to its messages: finding the
// agent's record, telling message kinds apart, queuing block and sync jobs
// and answering when they end. Its record's life (reading, closing, freeing)
// is conn_lifecycle's; a sync it queued is reported to the server through
// server_t::on_sync_done. Loop thread only.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <uv.h>

#include <string>

// Listener callback: accepts one connection and starts reading it.
void on_new_connection(uv_stream_t* listener, int status);

// The peer address without the port, IPv4-mapped IPv6 shown as IPv4, and a
// scoped IPv6 address (link-local) with its scope: "fe80::1%eth0"
// (scope_text). Returns 0, or -1 when the socket
// has no peer.
int peer_address(uv_tcp_t* tcp, std::string* address, int* port);

// The scope part of an agent's address: "%" and the interface's name, or
// its index when it has none (`name` null or empty); a name made only of
// digits is written "%:<name>" so that it never reads as an index. Two
// different scopes never get the same text.
std::string scope_text(uint32_t index, const char* name);

// The same for an address already at hand (AF_INET or AF_INET6; -1 for
// another family).
int peer_address_text(const struct sockaddr* sa, std::string* address, int* port);
