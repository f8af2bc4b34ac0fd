/*
 * Sends replies to a connection's peer, each a fixed-size image built by write_reply_image and
 * handed to send_message, while keeping the connection's pending_replies count and memory charge
 * in step: conn_send_reply raises both, and on_reply_written lowers them when libuv finishes the
 * write and then lets conn_settle look at the connection again. Acknowledgements go through
 * conn_acknowledge, which applies the ack faults: it drops every Nth block counted across the
 * whole server, or holds the ack back on a one-shot timer. Each held-back ack lives in a heap
 * record listed in c->delayed_acks and counted in c->timers until its close callback frees it.
 * conn_cancel_delayed_acks closes those timers without sending.
 */
#include "server/reply_sender.h"

#include <inttypes.h>
#include <stdlib.h>

#include <vector>

#include "proto/reply_image.h"
#include "proto/uv_send_message.h"
#include "server/conn_lifecycle.h"
#include "server/server_log.h"
#include "server/stats.h"

namespace {

// One held-back acknowledgement. The timer is embedded so that the handle's data leads back to the
// record, and the record is freed only in on_delayed_ack_closed, after libuv has closed the
// handle.
struct delayed_ack_t {
  uv_timer_t timer;
  conn_t* conn;
  int devno;
  int64_t offset;
  int length;
};

// What one reply in libuv's write queue costs: its image and request.
constexpr int64_t kReplyRecordBytes = 256;

// Runs once for each write that send_message accepted, undoing what conn_send_reply added.
// UV_ECANCELED (writes dropped as the stream closes) and failures on a connection already closing
// start no second close. conn_settle comes last so that it sees the lowered counts.
void on_reply_written(send_message_t* req, int status) {
  conn_t* c = static_cast<conn_t*>(req->data);
  c->pending_replies--;
  if (status == 0) c->replies_written++;
  conn_charge(c, -kReplyRecordBytes);
  if (status < 0 && status != UV_ECANCELED && !c->closing)
    conn_close(c, std::string("reply write failed: ") + uv_strerror(status));
  conn_settle(c);
}

void send_ack_now(conn_t* c, int devno, int64_t offset, int length) {
  if (conn_send_reply(c, kReplyAck, devno, offset, length) == 0) stats_ack_sent(c->srv, c->agent);
}

// The connection is read from the record before the record is deleted. c->timers is only lowered
// here, so a connection stays owed something until the handle is fully closed.
void on_delayed_ack_closed(uv_handle_t* handle) {
  delayed_ack_t* d = static_cast<delayed_ack_t*>(handle->data);
  conn_t* c = d->conn;
  c->delayed_acks.erase(d);
  delete d;
  c->timers--;
  conn_settle(c);
}

// The ack is tried even if the connection started closing meanwhile; conn_send_reply then returns
// -1 and sends nothing, but the timer is closed either way.
void on_delayed_ack(uv_timer_t* timer) {
  delayed_ack_t* d = static_cast<delayed_ack_t*>(timer->data);
  send_ack_now(d->conn, d->devno, d->offset, d->length);
  uv_close(reinterpret_cast<uv_handle_t*>(&d->timer), on_delayed_ack_closed);
}

}  // namespace

// The counts are raised before the send and lowered again if send_message refuses it, so they
// always match the writes that will call on_reply_written. free is passed as the image's release.
int conn_send_reply(conn_t* c, int32_t type, int32_t devno, int64_t offset, int32_t size) {
  if (c->closing) return -1;
  unsigned char* image = static_cast<unsigned char*>(malloc(kReplyImageSize));
  if (image == nullptr) {
    conn_close(c, "out of memory for a reply");
    return -1;
  }
  write_reply_image(type, devno, offset, size, image);
  c->pending_replies++;
  conn_charge(c, kReplyRecordBytes);
  int rc = send_message(&c->stream, reinterpret_cast<char*>(image), kReplyImageSize, free,
                        on_reply_written, c);
  if (rc != 0) {
    // send_message released the image already.
    c->pending_replies--;
    conn_charge(c, -kReplyRecordBytes);
    conn_close(c, std::string("reply write refused: ") + uv_strerror(rc));
    return -1;
  }
  return 0;
}

// blocks_seen counts every call, even on a closing connection, so with drop_ack_every 3 the 3rd,
// 6th and 9th block the server sees are never acknowledged, whichever connections they came on.
void conn_acknowledge(conn_t* c, int devno, int64_t offset, int length) {
  server_t* srv = c->srv;
  const fault_options_t& f = srv->opts.fault;
  srv->blocks_seen++;
  if (f.drop_ack_every > 0 && srv->blocks_seen % static_cast<uint64_t>(f.drop_ack_every) == 0) {
    srv->stats.acks_dropped++;
    log_info("fault injection: acknowledgement dropped devno=%d offset=%" PRId64 " size=%d", devno,
             offset, length);
    return;
  }
  if (c->closing) return;
  if (f.ack_delay_ms <= 0) {
    send_ack_now(c, devno, offset, length);
    return;
  }
  delayed_ack_t* d = new delayed_ack_t{};
  d->conn = c;
  d->devno = devno;
  d->offset = offset;
  d->length = length;
  uv_timer_init(srv->loop, &d->timer);
  d->timer.data = d;
  c->timers++;
  c->delayed_acks.insert(d);
  uv_timer_start(&d->timer, on_delayed_ack, static_cast<uint64_t>(f.ack_delay_ms), 0);
}

// A fault binlog_size of 0 or more replaces each agent's real size. If a send is refused, that
// connection is closed and the next one of the same agent is tried.
void send_binlog_reports(server_t* srv) {
  for (auto& kv : srv->agents) {
    agent_t* a = kv.second.get();
    if (a->connections == 0) continue;
    int64_t size = srv->opts.fault.binlog_size >= 0 ? srv->opts.fault.binlog_size
                                                     : a->binlog_size.load();
    // One report per agent, on the first connection that can still carry it.
    for (conn_t* c : srv->conns) {
      if (c->agent != a || c->closing || c->draining) continue;
      if (conn_send_reply(c, kReplyBinlog, 0, size, 0) == 0) break;
    }
  }
}

// A timer that already fired has called uv_close itself, and a libuv handle must not be closed
// twice, so closing timers are skipped.
void conn_cancel_delayed_acks(conn_t* c) {
  std::vector<void*> pending(c->delayed_acks.begin(), c->delayed_acks.end());
  for (void* p : pending) {
    delayed_ack_t* d = static_cast<delayed_ack_t*>(p);
    if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&d->timer))) continue;
    uv_timer_stop(&d->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&d->timer), on_delayed_ack_closed);
  }
}
