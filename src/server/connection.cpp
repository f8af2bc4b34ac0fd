#include "server/connection.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <string.h>

#include <memory>

#include "proto/block_message_decode.h"
#include "proto/control_commands.h"
#include "proto/reply_record.h"
#include "server/conn_lifecycle.h"
#include "server/group_commit.h"
#include "server/ingest_work.h"
#include "server/reply_sender.h"
#include "server/server_log.h"
#include "server/stats.h"

namespace {

std::string read_error_reason(int code) {
  switch (code) {
    case UV_EOF: return "peer closed the connection";
    case UV_EPROTO: return "corrupt frame: length zero, negative or over the size limit";
    case UV_ENOBUFS: return "receive memory budget exhausted";
    default: return std::string("read error: ") + uv_strerror(code);
  }
}

std::string hex_head(const void* msg, int size) {
  const unsigned char* p = static_cast<const unsigned char*>(msg);
  std::string out;
  char b[4];
  for (int i = 0; i < size && i < 8; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

bool is_command(const void* msg, int size, const char* text, int text_size) {
  return size == text_size && memcmp(msg, text, static_cast<size_t>(text_size)) == 0;
}

// The sync covering one of this connection's blocks is over. Only now is the
// block acknowledged; a connection closed meanwhile gets nothing (its agent
// sends the block again in a later run). A failed sync is never answered and
// ends the connection.
void on_block_durable(const commit_item_t& item, int status, const std::string& error) {
  conn_t* c = static_cast<conn_t*>(item.data);
  c->awaiting_sync--;
  if (c->closing) {
    c->srv->stats.acks_unsent++;
  } else if (status == 0) {
    conn_acknowledge(c, item.devno, item.offset, item.length);
  } else {
    conn_close(c, "sync failed: " + error);
  }
  conn_settle(c);
}

// A block job of this connection ended: a block on its image and in the
// journal waits for the sync that makes it durable (or, with
// --unsafe-ack-before-sync, is acknowledged at once); a bad message or a
// failed write ends the connection.
void on_block_done(block_job_t* j, int status) {
  conn_t* c = static_cast<conn_t*>(j->data);
  server_t* srv = c->srv;
  c->inflight--;
  if (status == 0) {
    stats_block_applied(srv, j->length, j->zero);
    if (c->closing) {
      srv->stats.acks_unsent++;  // nobody left to tell
    } else if (srv->opts.unsafe_ack_before_sync) {
      conn_acknowledge(c, j->devno, j->offset, j->length);
    } else {
      commit_item_t item;
      item.data = c;
      item.done = on_block_durable;
      item.devno = j->devno;
      item.offset = j->offset;
      item.length = j->length;
      item.zero = j->zero;
      c->awaiting_sync++;
      commit_add(c->commit, item);
    }
  } else if (status == kBlockRejected) {
    srv->stats.rejected++;
    conn_close(c, "bad block message: " + j->error);
  } else {
    log_error("cannot write block of agent %s devno=%d offset=%" PRId64 ": %s",
              j->agent->name.c_str(), j->devno, j->offset, j->error.c_str());
    conn_close(c, "write failed: " + j->error);
  }
  conn_settle(c);
  conns_resume_paused(srv);
}

// The sync asked for by ctlEndIncremental ended: every image, the journal and
// the directory were fsynced after everything written before the request.
// Durability is claimed only when every sync of this agent succeeded.
void on_end_durable(const commit_item_t& item, int status, const std::string& /*error*/) {
  conn_t* c = static_cast<conn_t*>(item.data);
  agent_t* a = c->agent;
  server_t* srv = c->srv;
  c->inflight--;
  if (status == 0 && !a->sync_failed) {
    log_info("incremental data durable agent=%s", a->name.c_str());
    conn_send_reply(c, kReplyDurable, 0, 0, 0);
  }
  conn_settle(c);
  srv->on_sync_done(srv, a);
}

void handle_block(conn_t* c, void* msg, int size) {
  server_t* srv = c->srv;
  std::string error;
  if (queue_block_job(srv->loop, ingest_memory_t{&srv->pool, &srv->mem_used}, c->agent, msg,
                      static_cast<size_t>(size), c, on_block_done, &error) != 0) {
    conn_close(c, error);
    return;
  }
  c->inflight++;
}

void handle_incremental(conn_t* c) {
  if (!c->agent->incremental)
    log_info("incremental run announced agent=%s peer=%s", c->agent->name.c_str(), c->peer.c_str());
  c->agent->incremental = true;
}

void handle_end_incremental(conn_t* c) {
  log_info("end of incremental run requested agent=%s peer=%s", c->agent->name.c_str(),
           c->peer.c_str());
  commit_item_t item;
  item.data = c;
  item.done = on_end_durable;
  item.everything = true;
  c->inflight++;
  commit_add(c->commit, item);
}

void on_message(uv_msg_t* stream, void* msg, int size) {
  conn_t* c = static_cast<conn_t*>(stream->data);
  server_t* srv = c->srv;
  if (msg == nullptr) {
    if (size != UV_EOF) srv->stats.rejected++;
    conn_close(c, read_error_reason(size));
    return;
  }
  if (c->closing) return;
  const int close_after = srv->opts.fault.close_after_messages;
  // Frames that arrived in the same read after the fault closed the door.
  if (close_after > 0 && c->messages >= static_cast<uint64_t>(close_after)) return;
  c->messages++;

  if (is_block_message(msg, static_cast<size_t>(size))) {
    handle_block(c, msg, size);
  } else if (is_command(msg, size, kCtlIncremental, kCtlIncrementalSize)) {
    handle_incremental(c);
  } else if (is_command(msg, size, kCtlEndIncremental, kCtlEndIncrementalSize)) {
    handle_end_incremental(c);
  } else {
    srv->stats.rejected++;
    conn_close(c, "unknown message kind (" + std::to_string(size) + " bytes, starting " +
                      hex_head(msg, size) + ")");
    return;
  }
  if (c->closing) return;
  if (close_after > 0 && c->messages == static_cast<uint64_t>(close_after))
    conn_drain(c, "fault injection: closed after " + std::to_string(close_after) + " messages");
  conn_update(c);
}

agent_t* find_or_add_agent(server_t* srv, const std::string& address) {
  auto it = srv->agents.find(address);
  if (it != srv->agents.end()) return it->second.get();
  auto a = std::make_unique<agent_t>();
  a->name = address;
  a->dir = srv->opts.dir + "/" + agent_dir_name(address);
  agent_t* raw = a.get();
  srv->agents.emplace(address, std::move(a));
  auto g = std::make_unique<commit_group_t>();
  commit_policy_t policy;
  policy.interval_ms = static_cast<uint64_t>(srv->opts.sync_interval_ms);
  policy.batch_bytes = srv->opts.sync_batch_bytes;
  commit_init(g.get(), srv->loop, raw, policy);
  srv->commits.emplace(raw, std::move(g));
  return raw;
}

// Names the peer and ties the connection to its agent, whose files must be
// usable. Returns 0, or -1 with the connection closed.
int attach_agent(conn_t* c) {
  server_t* srv = c->srv;
  std::string address;
  int port = 0;
  if (peer_address(&c->stream.tcp, &address, &port) != 0) {
    c->peer = "?";
    conn_close(c, "peer address unknown");
    return -1;
  }
  c->peer = address + " " + std::to_string(port);
  if (srv->conns.size() > static_cast<size_t>(srv->opts.max_connections)) {
    conn_close(c, "too many connections (limit " + std::to_string(srv->opts.max_connections) + ")");
    return -1;
  }
  agent_t* a = find_or_add_agent(srv, address);
  std::string error;
  if (agent_open_files(a, &error) != 0) {
    log_error("cannot open the files of agent %s: %s", a->name.c_str(), error.c_str());
    conn_close(c, "agent directory unusable");
    return -1;
  }
  c->agent = a;
  c->commit = srv->commits.at(a).get();
  a->connections++;
  return 0;
}

}  // namespace

int peer_address(uv_tcp_t* tcp, std::string* address, int* port) {
  struct sockaddr_storage ss;
  int len = sizeof ss;
  if (uv_tcp_getpeername(tcp, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return -1;
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    *port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<struct sockaddr_in6*>(&ss);
    // An IPv4 agent reaching a dual-stack socket is still the same agent.
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr))
      inet_ntop(AF_INET, &sa->sin6_addr.s6_addr[12], text, sizeof text);
    else
      inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    *port = ntohs(sa->sin6_port);
  } else {
    return -1;
  }
  *address = text;
  return 0;
}

void on_new_connection(uv_stream_t* listener, int status) {
  server_t* srv = static_cast<server_t*>(listener->data);
  if (status < 0) {
    log_error("accept failed: %s", uv_strerror(status));
    return;
  }
  conn_t* c = new conn_t;
  c->srv = srv;
  c->on_message = on_message;
  if (uv_msg_init(srv->loop, &c->stream, UV_TCP) != 0) {
    delete c;
    return;
  }
  c->stream.data = c;
  c->id = srv->next_conn_id++;
  srv->conns.insert(c);
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(&c->stream)) != 0) {
    c->peer = "?";
    conn_close(c, "accept failed");
    return;
  }
  srv->stats.connections++;
  if (attach_agent(c) != 0) return;
  // No frame may be longer than the largest valid block message
  // (docs/protocol.md, "What the server accepts").
  uv_msg_set_max_frame(&c->stream, static_cast<int>(block_message_max_size()));
  uv_tcp_nodelay(&c->stream.tcp, 1);
  log_info("connection open peer=%s agent=%s id=%" PRIu64 " agent_connections=%d", c->peer.c_str(),
           c->agent->name.c_str(), c->id, c->agent->connections);
  conn_update(c);
}
