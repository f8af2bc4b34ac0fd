#include "server/connection.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

#include <memory>

#include "proto/block_message_decode.h"
#include "proto/control_commands.h"
#include "proto/reply_record.h"
#include "server/access_list.h"
#include "server/conn_lifecycle.h"
#include "server/group_commit.h"
#include "server/ingest_work.h"
#include "server/reply_sender.h"
#include "server/server_log.h"
#include "server/stats.h"

namespace {

// A block owed its acknowledgement costs its commit item until then.
constexpr int64_t kOwedRecordBytes = 128;
// Refusals at accept (address not allowed, too many connections) are
// logged at most this often, with a count of those in between.
constexpr uint64_t kRefusalLogMs = 10000;

std::string read_error_reason(int code) {
  switch (code) {
    case UV_EOF: return "peer closed the connection";
    case UV_EPROTO: return "corrupt frame: length zero, negative or over the size limit";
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
  conn_charge(c, -kOwedRecordBytes);
  if (status == 0) stats_agent_synced(c->srv, c->agent);
  if (c->closing) {
    c->srv->stats.acks_unsent++;
  } else if (status == 0) {
    conn_acknowledge(c, item.devno, item.offset, item.length);
  } else {
    conn_close(c, "sync failed: " + error);
  }
  conn_settle(c);
}

void on_compacted(sync_job_t* j, int status) {
  server_t* srv = static_cast<server_t*>(j->data);
  agent_t* a = j->agent;
  a->compacting = false;
  if (status == 0)
    log_info("journal compacted agent=%s bytes=%" PRId64, a->name.c_str(), a->binlog_size.load());
  srv->on_sync_done(srv, a);
}

// A journal that doubled since its last compaction is rewritten, one job at
// a time per agent.
void maybe_compact(server_t* srv, agent_t* a) {
  if (a->compacting || srv->stopping || !agent_journal_needs_compaction(a, srv->opts.journal_compact_size))
    return;
  if (queue_compact_job(srv->loop, a, srv, on_compacted, &srv->work) == 0) a->compacting = true;
}

// A block job of this connection ended: a block on its image and in the
// journal waits for the sync that makes it durable (or, with
// --unsafe-ack-before-sync, is acknowledged at once); a bad message, a block
// over a limit or a failed write ends the connection.
void on_block_done(block_job_t* j, int status) {
  conn_t* c = static_cast<conn_t*>(j->data);
  server_t* srv = c->srv;
  c->inflight--;
  if (status == 0) {
    stats_block_applied(srv, j->agent, j->length, j->zero);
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
      conn_charge(c, kOwedRecordBytes);
      commit_add(c->commit, item);
    }
    maybe_compact(srv, j->agent);
  } else if (status == kBlockRejected) {
    srv->stats.rejected++;
    conn_close(c, "bad block message: " + j->error);
  } else if (status == kBlockRefused) {
    srv->stats.refused++;
    log_error("refused block of agent %s devno=%d offset=%" PRId64 " length=%d: %s",
              j->agent->name.c_str(), j->devno, j->offset, j->length, j->error.c_str());
    conn_close(c, "block refused: " + j->error);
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
// The server hears of the sync while the connection still holds its agent:
// settling may free the record, and its release may forget the agent.
void on_end_durable(const commit_item_t& item, int status, const std::string& /*error*/) {
  conn_t* c = static_cast<conn_t*>(item.data);
  agent_t* a = c->agent;
  server_t* srv = c->srv;
  c->inflight--;
  conn_charge(c, -kOwedRecordBytes);
  if (status == 0 && !a->sync_failed) {
    stats_agent_synced(srv, a);
    log_info("incremental data durable agent=%s", a->name.c_str());
    conn_send_reply(c, kReplyDurable, 0, 0, 0);
  }
  srv->on_sync_done(srv, a);
  conn_settle(c);
}

void handle_block(conn_t* c, void* msg, int size) {
  server_t* srv = c->srv;
  std::string error;
  if (queue_block_job(srv->loop, ingest_memory_t{&srv->pool, &srv->mem_used, &c->agent->mem_used},
                      c->agent, msg, static_cast<size_t>(size), c, on_block_done, &error,
                      &srv->work) != 0) {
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

// Every request waits in the agent's group commit, which merges them: one
// sync runs per agent and all requests that came meanwhile share the next.
void handle_end_incremental(conn_t* c) {
  log_info("end of incremental run requested agent=%s peer=%s", c->agent->name.c_str(),
           c->peer.c_str());
  commit_item_t item;
  item.data = c;
  item.done = on_end_durable;
  item.everything = true;
  c->inflight++;
  conn_charge(c, kOwedRecordBytes);
  commit_add(c->commit, item);
}

void on_message(uv_msg_t* stream, void* msg, int size) {
  conn_t* c = static_cast<conn_t*>(stream->data);
  server_t* srv = c->srv;
  if (msg == nullptr) {
    if (size == UV_ENOBUFS) {
      // Its next buffer does not fit now: it waits, the others go on.
      conn_wait_for_memory(c);
    } else if (size == UV_EOF) {
      // The peer may only have shut its sending side: what it sent before is
      // finished and answered, then the connection closes.
      conn_drain(c, read_error_reason(size));
    } else {
      srv->stats.rejected++;
      conn_close(c, read_error_reason(size));
    }
    return;
  }
  if (c->closing || c->draining) return;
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

// The record of an agent, made on its first connection; its directory and
// files wait for its first valid block (agent_write_block).
agent_t* find_or_add_agent(server_t* srv, const std::string& address) {
  auto it = srv->agents.find(address);
  if (it != srv->agents.end()) return it->second.get();
  auto a = std::make_unique<agent_t>();
  a->name = address;
  a->dir = srv->opts.dir + "/" + agent_dir_name(address);
  a->root_fd = srv->root_fd;
  a->limits = &srv->limits;
  a->owner = srv->uid;
  a->sync_failed = srv->failed_agents.count(address) > 0;
  agent_count_stored(a.get());
  agent_t* raw = a.get();
  srv->agents.emplace(address, std::move(a));
  auto g = std::make_unique<commit_group_t>();
  commit_policy_t policy;
  policy.interval_ms = static_cast<uint64_t>(srv->opts.sync_interval_ms);
  policy.batch_bytes = srv->opts.sync_batch_bytes;
  commit_init(g.get(), srv->loop, raw, policy, &srv->work);
  g->totals = &srv->sync_totals;
  srv->commits.emplace(raw, std::move(g));
  return raw;
}

// Closes a connection refused at accept. One log line per kRefusalLogMs at
// most: a flood of connections cannot flood the log.
void refuse(conn_t* c, const std::string& reason) {
  server_t* srv = c->srv;
  uint64_t now = uv_now(srv->loop);
  if (srv->refused_log_ms == 0 || now - srv->refused_log_ms >= kRefusalLogMs) {
    std::string more = srv->refused_unlogged > 0
                           ? " (" + std::to_string(srv->refused_unlogged) + " more refused since the last such line)"
                           : "";
    log_info("connection refused peer=%s reason=%s%s", c->peer.c_str(), reason.c_str(), more.c_str());
    srv->refused_log_ms = now ? now : 1;
    srv->refused_unlogged = 0;
  } else {
    srv->refused_unlogged++;
  }
  c->quiet = true;
  conn_close(c, reason);
}

// Names the peer, applies --allow and the connection limits, and ties the
// connection to its agent's record. Returns 0, or -1 with the connection
// closed.
int attach_agent(conn_t* c) {
  server_t* srv = c->srv;
  struct sockaddr_storage ss;
  int len = sizeof ss;
  std::string address;
  int port = 0;
  if (uv_tcp_getpeername(&c->stream.tcp, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0 ||
      peer_address_text(reinterpret_cast<struct sockaddr*>(&ss), &address, &port) != 0) {
    c->peer = "?";
    conn_close(c, "peer address unknown");
    return -1;
  }
  c->peer = address + " " + std::to_string(port);
  if (!address_allowed(srv->opts.allow, reinterpret_cast<struct sockaddr*>(&ss))) {
    srv->stats.not_allowed++;
    refuse(c, "address not allowed (--allow)");
    return -1;
  }
  if (srv->conns.size() > static_cast<size_t>(srv->opts.max_connections)) {
    srv->stats.over_limit++;
    srv->stats.over_global_limit++;
    refuse(c, "too many connections (limit " + std::to_string(srv->opts.max_connections) + ")");
    return -1;
  }
  auto it = srv->agents.find(address);
  if (it != srv->agents.end() &&
      it->second->connections >= srv->opts.max_connections_per_address) {
    srv->stats.over_limit++;
    srv->stats.over_address_limit++;
    refuse(c, "too many connections from this address (limit " +
                  std::to_string(srv->opts.max_connections_per_address) + ")");
    return -1;
  }
  agent_t* a = find_or_add_agent(srv, address);
  c->agent = a;
  c->commit = srv->commits.at(a).get();
  a->connections++;
  return 0;
}

}  // namespace

int peer_address_text(const struct sockaddr* sa, std::string* address, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    *port = ntohs(in->sin_port);
    *address = text;
    return 0;
  }
  if (sa->sa_family != AF_INET6) return -1;
  auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
  *port = ntohs(in6->sin6_port);
  // An IPv4 agent reaching a dual-stack socket is still the same agent.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    *address = text;
    return 0;
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  *address = text;
  // fe80::1 on one link is not fe80::1 on another: the scope (the interface,
  // by name while it exists) is part of who the agent is.
  if (in6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = "";
    bool named = if_indextoname(in6->sin6_scope_id, name) != nullptr;
    *address += scope_text(in6->sin6_scope_id, named ? name : nullptr);
  }
  return 0;
}

std::string scope_text(uint32_t index, const char* name) {
  if (name == nullptr || *name == '\0') return "%" + std::to_string(index);
  // A name of digits alone would read as another link's index. Interface
  // names never hold ':', so "%:" cannot be any other scope's text.
  bool digits_only = strspn(name, "0123456789") == strlen(name);
  return (digits_only ? "%:" : "%") + std::string(name);
}

int peer_address(uv_tcp_t* tcp, std::string* address, int* port) {
  struct sockaddr_storage ss;
  int len = sizeof ss;
  if (uv_tcp_getpeername(tcp, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return -1;
  return peer_address_text(reinterpret_cast<struct sockaddr*>(&ss), address, port);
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
  uv_msg_set_keep_on_nobufs(&c->stream, 1);
  uv_tcp_nodelay(&c->stream.tcp, 1);
  c->last_progress_ms = uv_now(srv->loop);
  log_info("connection open peer=%s agent=%s id=%" PRIu64 " agent_connections=%d", c->peer.c_str(),
           c->agent->name.c_str(), c->id, c->agent->connections);
  conn_update(c);
}
