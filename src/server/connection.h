// One agent connection, from accepting it to its messages: finding the
// agent's record, telling message kinds apart, queuing block and sync jobs
// and answering when they end. Its record's life (reading, closing, freeing)
// is conn_lifecycle's; a sync it queued is reported to the server through
// server_t::on_sync_done. Loop thread only.
#pragma once

#include <uv.h>

#include <string>

// Listener callback: accepts one connection and starts reading it.
void on_new_connection(uv_stream_t* listener, int status);

// The peer address without the port, IPv4-mapped IPv6 shown as IPv4. Returns
// 0, or -1 when the socket has no peer.
int peer_address(uv_tcp_t* tcp, std::string* address, int* port);
