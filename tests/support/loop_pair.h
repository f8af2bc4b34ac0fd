// A libuv loop and a connected socketpair: one socket is the framed stream
// under test (`end`, a uv_msg_t opened as UV_NAMED_PIPE), the other a raw
// descriptor the test writes and reads. finish() requires nothing be left.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <string>

#include "proto/uv_msg_framing.h"

struct LoopPair {
  uv_loop_t loop;
  uv_msg_t end;  // the stream under test; owns its socket once opened
  int end_fd = -1;
  int peer = -1;  // the raw other socket; -1 once closed

  LoopPair() = default;
  LoopPair(const LoopPair&) = delete;
  LoopPair& operator=(const LoopPair&) = delete;
  ~LoopPair() {
    if (loop_ready_) finish();
  }

  void open() {
    ASSERT_FALSE(loop_ready_) << "already open";
    ASSERT_EQ(0, uv_loop_init(&loop));
    loop_ready_ = true;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    end_fd = fds[0];
    peer = fds[1];
    ASSERT_EQ(0, uv_msg_init(&loop, &end, UV_NAMED_PIPE));
    end_ready_ = true;
    ASSERT_EQ(0, uv_pipe_open(&end.pipe, end_fd));
    end_owns_fd_ = true;
  }

  void write_peer(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
  }

  // Reads up to `n` bytes from the peer, blocking until they come or the
  // stream ends.
  std::string read_peer(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(peer, &out[got], n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Runs the loop until `end` has taken every byte waiting on its socket, so
  // each write_peer reaches the stream's read callback on its own.
  void run_until_drained() {
    for (int i = 0; i < 100; ++i) {
      uv_run(&loop, UV_RUN_NOWAIT);
      int pending = -1;
      ASSERT_EQ(0, ioctl(end_fd, FIONREAD, &pending));
      if (pending == 0) break;
    }
    uv_run(&loop, UV_RUN_NOWAIT);
  }

  // Runs the loop without blocking until `done()` holds, at most `rounds` times.
  template <typename F>
  void run_until(F done, int rounds = 10) {
    for (int i = 0; i < rounds && !done(); ++i) uv_run(&loop, UV_RUN_NOWAIT);
  }

  void close_peer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }

  // Closes `end` (unless it is closing already) and runs the loop until every
  // callback has run.
  void close_end() {
    if (end_ready_ && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&end)))
      uv_close(reinterpret_cast<uv_handle_t*>(&end), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
  }

  // Closes both ends and the loop; uv_loop_close's result (0 when no handle or
  // request was left behind).
  int finish() {
    if (!loop_ready_) return 0;
    close_end();
    close_peer();
    if (!end_owns_fd_ && end_fd >= 0) close(end_fd);  // never handed to libuv
    end_ready_ = false;
    end_owns_fd_ = false;
    end_fd = -1;
    loop_ready_ = false;
    return uv_loop_close(&loop);
  }

 private:
  bool loop_ready_ = false;
  bool end_ready_ = false;
  bool end_owns_fd_ = false;
};
