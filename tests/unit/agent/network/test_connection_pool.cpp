/*
 * Exercises the agent's connection pool against a loopback TCP peer that runs on a private libuv
 * loop. SetUp installs that loop as the agent's global loop, initialises both async wake-up
 * handles with the sender callback and registers the reply handler. Each test then points dest_ptr
 * at a listening or a closed port, starts connection attempts and drives the loop with run_until
 * while the peer callbacks record every byte the pool sends. TearDown closes the pool's streams,
 * the peer handles and the async handles, then requires uv_loop_close to succeed, which fails
 * while any handle is still open.
 */
#include "agent/network/connection_pool.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "agent/run_state.h"
#include "agent/network/outgoing_queue.h"
#include "agent/network/replies.h"
#include "agent/network/waitlist.h"

namespace {

// A loopback peer on the test's loop: accepts connections, keeps what each
// sends, and can write raw bytes back or close them.
struct peer_conn_t {
  // tcp.data points back to this struct (set on accept), so the read and close callbacks can find
  // it.
  uv_tcp_t tcp;
  // Every byte read from the pool so far, in arrival order; tests compare it with whole expected
  // frames.
  std::string received;
  bool closed = false;
};

// The listener plus every accepted connection; the connections are heap objects deleted only in
// TearDown, after the loop is closed.
struct peer_t {
  uv_tcp_t listener;
  std::vector<peer_conn_t*> conns;
  // The port the OS picked when the listener was bound to port 0.
  int port = 0;
};

// Global because libuv callbacks receive only the handle, not the fixture.
peer_t* g_peer = nullptr;  // the test's peer; test thread only

// Allocates the size libuv suggests for each read; peer_read frees it.
void peer_alloc(uv_handle_t*, size_t n, uv_buf_t* b) { *b = uv_buf_init(static_cast<char*>(malloc(n)), static_cast<unsigned>(n)); }

// A negative or zero n appends nothing, and the buffer is freed in every case.
void peer_read(uv_stream_t* s, ssize_t n, const uv_buf_t* b) {
  peer_conn_t* c = static_cast<peer_conn_t*>(s->data);
  if (n > 0) c->received.append(b->base, static_cast<size_t>(n));
  free(b->base);
}

// ASSERT in a void callback returns early on failure instead of aborting the test.
void peer_on_connection(uv_stream_t* server, int status) {
  ASSERT_EQ(0, status);
  peer_conn_t* c = new peer_conn_t;
  uv_tcp_init(server->loop, &c->tcp);
  c->tcp.data = c;
  ASSERT_EQ(0, uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->tcp)));
  uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), peer_alloc, peer_read);
  g_peer->conns.push_back(c);
}

// Only marks the connection; its memory is released in TearDown.
void peer_conn_closed(uv_handle_t* h) {
  peer_conn_t* c = static_cast<peer_conn_t*>(h->data);
  c->closed = true;
}

void write_done(uv_write_t* w, int) {
  free(w->data);
  delete w;
}

// The bytes are copied because uv_write needs the buffer to live until write_done runs, after the
// caller's string may be gone.
void peer_write(peer_conn_t* c, const std::string& bytes) {
  uv_write_t* w = new uv_write_t;
  char* copy = static_cast<char*>(malloc(bytes.size()));
  memcpy(copy, bytes.data(), bytes.size());
  w->data = copy;
  uv_buf_t b = uv_buf_init(copy, static_cast<unsigned>(bytes.size()));
  uv_write(w, reinterpret_cast<uv_stream_t*>(&c->tcp), &b, 1, write_done);
}

// Builds a frame as a 4-byte big-endian length followed by the payload, so a 15-byte payload gives
// 19 bytes.
std::string frame(const std::string& payload) {
  uint32_t n = htonl(static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
}

}  // namespace

class ConnectionPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, uv_loop_init(&test_loop_));
    loop = &test_loop_;
    // Both async handles call the sender, so either wake-up path sends from the wait list.
    uv_async_init(loop, &async_send_block, send_data_to_network_from_queue);
    uv_async_init(loop, &async_send_message, send_data_to_network_from_queue);
    set_reply_handler(on_msg_received);
    // Reset because IncrementalAnnouncedFirstOnEveryStream sets it to 1 and the flag is global.
    incremental_mode = 0;
    g_peer = &peer_;
  }

  void TearDown() override {
    {
      // Streams are closed while holding sockets_rw_lock, so the pool list cannot change
      // underneath.
      std::lock_guard<std::mutex> guard(sockets_rw_lock);
      for (uv_msg_t* s : sockets) close_and_free_stream(s);
      sockets.clear();
    }
    for (peer_conn_t* c : peer_.conns) {
      // Peers a test has already closed are skipped, because calling uv_close twice on a handle is
      // an error in libuv.
      if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&c->tcp)))
        uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), peer_conn_closed);
    }
    if (listening_) uv_close(reinterpret_cast<uv_handle_t*>(&peer_.listener), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&async_send_block), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&async_send_message), nullptr);
    // The loop runs for 50 ms so all close callbacks are delivered; the condition never holds, so
    // the full time is used.
    run_until([] { return false; }, 50);
    // Every handle, the pool's streams included, is closed and freed.
    EXPECT_EQ(0, uv_loop_close(&test_loop_));
    // The global handles are zeroed so no pointer into this fixture's loop survives into later
    // tests.
    memset(&async_send_block, 0, sizeof async_send_block);
    memset(&async_send_message, 0, sizeof async_send_message);
    for (peer_conn_t* c : peer_.conns) delete c;
    char* buf;
    int size;
    while (pop_data_from_waitlist(&buf, &size) == 0) free(buf);
    loop = nullptr;
    g_peer = nullptr;
  }

  void listen_on_loopback() {
    uv_tcp_init(loop, &peer_.listener);
    struct sockaddr_in any;
    // Binding to port 0 lets the OS choose a free port, which getsockname then reads back.
    uv_ip4_addr("127.0.0.1", 0, &any);
    ASSERT_EQ(0, uv_tcp_bind(&peer_.listener, reinterpret_cast<sockaddr*>(&any), 0));
    ASSERT_EQ(0, uv_listen(reinterpret_cast<uv_stream_t*>(&peer_.listener), 16, peer_on_connection));
    struct sockaddr_in bound;
    int len = sizeof bound;
    uv_tcp_getsockname(&peer_.listener, reinterpret_cast<sockaddr*>(&bound), &len);
    peer_.port = ntohs(bound.sin_port);
    listening_ = true;
    point_at(peer_.port);
  }

  // A port on which nothing listens: bind, read the port, close.
  void point_at_closed_port() {
    // The socket is bound but never listens and is closed at once, so a connection to its port is
    // expected to be refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    point_at(ntohs(a.sin_port));
  }

  void point_at(int port) {
    // dest4 and dest_ptr are the globals the pool connects to.
    uv_ip4_addr("127.0.0.1", port, &dest4);
    dest_ptr = reinterpret_cast<const sockaddr*>(&dest4);
  }

  // Polls with UV_RUN_NOWAIT and 1 ms sleeps until done() holds or ms milliseconds pass; the last
  // check catches success right at the deadline.
  bool run_until(std::function<bool()> done, int ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      uv_run(loop, UV_RUN_NOWAIT);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  static size_t pool_size() {
    // Locked because sockets is shared with the pool code.
    std::lock_guard<std::mutex> guard(sockets_rw_lock);
    return sockets.size();
  }

  uv_loop_t test_loop_;
  peer_t peer_;
  bool listening_ = false;
};

TEST_F(ConnectionPool, RefusedAttemptsLeaveNoStreamBehind) {
  point_at_closed_port();
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, start_connection_attempt(false));
  EXPECT_EQ(3, pending_connection_attempts());
  // Every refused attempt must clear its pending count without adding a stream or any pending send
  // size.
  ASSERT_TRUE(run_until([] { return pending_connection_attempts() == 0; }));
  EXPECT_EQ(0u, pool_size());
  EXPECT_EQ(0u, count_pending_size());
}

TEST_F(ConnectionPool, IncrementalAnnouncedFirstOnEveryStream) {
  listen_on_loopback();
  incremental_mode = 1;
  for (int i = 0; i < 3; i++) start_connection_attempt(false);
  ASSERT_TRUE(run_until([&] {
    // Waits for 19 bytes per peer, the frame of the 15-byte payload, before comparing.
    if (pool_size() != 3 || peer_.conns.size() != 3) return false;
    for (auto* c : peer_.conns)
      if (c->received.size() < 19) return false;
    return true;
  }));
  // Length 15 keeps the terminating NUL of the 14 visible characters; exact equality shows nothing
  // else was sent first.
  std::string want = frame(std::string("ctlIncremental", 15));
  for (auto* c : peer_.conns) EXPECT_EQ(want, c->received);
  EXPECT_EQ(0, pending_connection_attempts());
}

// Messages sent while no stream was up used to be dropped.
TEST_F(ConnectionPool, MessageQueuedWithoutStreamLeavesOnceConnected) {
  send_ctrl_command_in_a_thread("ctlEndIncremental");
  // With no stream up, the sender must keep the message queued rather than drop it.
  send_data_to_network_from_queue(nullptr);  // "no socket return"
  EXPECT_EQ(1u, get_waitlist_size());
  listen_on_loopback();
  start_connection_attempt(false);
  ASSERT_TRUE(run_until([&] {
    return peer_.conns.size() == 1 && peer_.conns[0]->received.size() >= 22;
  }));
  // A 17-character name plus NUL is 18 bytes, so the frame is 22 bytes.
  EXPECT_EQ(frame(std::string("ctlEndIncremental", 18)), peer_.conns[0]->received);
  EXPECT_EQ(0u, get_waitlist_size());
}

TEST_F(ConnectionPool, PeerCloseOrCorruptFrameDropsStream) {
  listen_on_loopback();
  start_connection_attempt(false);
  start_connection_attempt(false);
  ASSERT_TRUE(run_until([&] { return pool_size() == 2 && peer_.conns.size() == 2; }));
  // One peer closes; the other announces a frame far above the reply limit.
  uv_close(reinterpret_cast<uv_handle_t*>(&peer_.conns[0]->tcp), peer_conn_closed);
  // The first four bytes are read as a big-endian length, as frame() writes it; four filler bytes
  // follow.
  peer_write(peer_.conns[1], std::string("\x00\x10\x00\x00", 4) + "xxxx");
  ASSERT_TRUE(run_until([] { return pool_size() == 0; }));
  // TearDown's uv_loop_close proves both streams were closed and freed.
}

TEST_F(ConnectionPool, PendingSizeIsMeasuredOnTheLoop) {
  listen_on_loopback();
  start_connection_attempt(false);
  ASSERT_TRUE(run_until([] { return pool_size() == 1; }));
  refresh_pending_size();
  // refresh_pending_size runs on the loop, and an idle stream has nothing pending.
  EXPECT_EQ(0u, count_pending_size());
}
