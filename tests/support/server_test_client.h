// Test helpers for the server: runs a server on its own loop and thread on
// 127.0.0.1 with a free port, a blocking test client that speaks frames, and
// a recorder of the server's storage calls.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/block_message.h"
#include "proto/reply_record.h"
#include "proto/tpl_reader.h"
#include "server/server.h"
#include "server/server_log.h"
#include "server/storage_io.h"
#include "test_files.h"

namespace server_test {

// Polls `cond` every 5 ms until it holds or `ms` pass.
template <typename F>
bool wait_for(F cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A server on a private loop in a thread of its own.
struct running_server_t {
  uv_loop_t loop;
  server_t* srv = nullptr;
  std::thread thread;
  int port = -1;
  int loop_close_rc = -1;
  int exit_status = -1;
  std::string log_path;

  int start(server_options_t opts) {
    // As the executable does: a write to a peer that left must not kill the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    uv_loop_init(&loop);
    srv = server_new();
    if (opts.listen.empty()) opts.listen.push_back({"127.0.0.1", 0});
    std::string error;
    if (server_start(srv, &loop, opts, false, &error) != 0) {
      fprintf(stderr, "server_start: %s\n", error.c_str());
      uv_run(&loop, UV_RUN_DEFAULT);
      uv_loop_close(&loop);
      server_free(srv);
      srv = nullptr;
      return -1;
    }
    port = server_port(srv);
    thread = std::thread([this] {
      uv_run(&loop, UV_RUN_DEFAULT);
      exit_status = server_exit_status(srv);
      loop_close_rc = uv_loop_close(&loop);
    });
    return 0;
  }

  void stop() {
    if (srv == nullptr) return;
    server_request_stop(srv);
    thread.join();
    server_free(srv);
    srv = nullptr;
  }

  ~running_server_t() { stop(); }
};

// A blocking client with deadlines on every read.
struct client_t {
  int fd = -1;

  // Connects to 127.0.0.1:port, from `source` when given (another agent).
  bool connect_to(int port, const char* source = nullptr, int rcvbuf = 0) {
    if (fd >= 0) close(fd);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, source, &src.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  bool send_raw(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      c += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool send_frame(const void* p, size_t n) {
    uint32_t len = htonl(static_cast<uint32_t>(n));
    std::string f(reinterpret_cast<char*>(&len), 4);
    f.append(static_cast<const char*>(p), n);
    return send_raw(f.data(), f.size());
  }

  bool send_block(int devno, uint64_t offset, const std::string& bytes) {
    encoded_block_t e{};
    if (block_message_build(devno, offset, bytes.data(), static_cast<int>(bytes.size()), &e) != 0)
      return false;
    bool ok = send_frame(e.msg, static_cast<size_t>(e.msg_size));
    free(e.msg);
    return ok;
  }

  bool send_command(const char* text) { return send_frame(text, strlen(text) + 1); }

  // Reads exactly n bytes. 1 ok, 0 end of stream/reset, -1 timeout.
  int read_exact(void* p, size_t n, int timeout_ms) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      int r = poll(&pfd, 1, timeout_ms);
      if (r == 0) return -1;
      ssize_t got = recv(fd, c, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return 0;
      c += got;
      n -= static_cast<size_t>(got);
    }
    return 1;
  }

  // Reads one reply frame. 1 ok, 0 closed, -1 timeout, -2 malformed.
  int read_reply(reply_record* out, int timeout_ms = 5000) {
    unsigned char prefix[4];
    int r = read_exact(prefix, 4, timeout_ms);
    if (r != 1) return r;
    uint32_t len = (uint32_t(prefix[0]) << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3];
    if (len != static_cast<uint32_t>(kReplyImageSize)) return -2;
    char image[kReplyImageSize];
    r = read_exact(image, sizeof image, timeout_ms);
    if (r != 1) return r;
    return load_reply(out, image, kReplyImageSize) == 0 ? 1 : -2;
  }

  // Reads until an acknowledgement (neither a binlog report nor a durable
  // confirmation) arrives.
  int read_ack(reply_record* out, int timeout_ms = 5000) {
    for (;;) {
      int r = read_reply(out, timeout_ms);
      if (r != 1 || (out->type != kReplyBinlog && out->type != kReplyDurable)) return r;
    }
  }

  // True once the server has closed its end (EOF or reset) within the deadline.
  bool closed_by_peer(int timeout_ms = 5000) {
    char b[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      ssize_t got = recv(fd, b, sizeof b, 0);
      if (got <= 0) return true;
    }
    return false;
  }

  void close_now() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~client_t() { close_now(); }
};

// Takes the place of the server's storage calls (g_storage_io) while it
// exists and records each call, with the file its descriptor names, in one
// list ordered by a sequence number that the test's own marks share. Syncs
// can be slowed, held until released, or made to fail for chosen files.
// Install it before the server starts and let it go after the server stopped.
class storage_recorder_t {
 public:
  enum kind_t { kWrite, kAppend, kDataSync, kSync, kMark };
  struct event_t {
    event_t(kind_t k, std::string p) : kind(k), path(std::move(p)) {}
    kind_t kind;
    std::string path;   // the file or directory; a mark's text
    int64_t offset = 0; // kWrite: file offset
    size_t length = 0;  // kWrite, kAppend: bytes
    std::string text;   // kAppend: the bytes appended
    uint64_t start = 0; // sequence number taken just before the call
    uint64_t end = 0;   // ... and just after it returned
    int rc = 0;
  };

  storage_recorder_t() {
    saved_ = g_storage_io;
    current() = this;
    g_storage_io = storage_io_t{on_pwrite, on_append, on_fdatasync, on_fsync};
  }
  ~storage_recorder_t() {
    release_syncs();
    g_storage_io = saved_;
    current() = nullptr;
  }
  storage_recorder_t(const storage_recorder_t&) = delete;
  storage_recorder_t& operator=(const storage_recorder_t&) = delete;

  // Records a test event (an acknowledgement read, a connection made) now.
  uint64_t mark(const std::string& what) {
    event_t e{kMark, what};
    e.start = e.end = ++seq_;
    add(e);
    return e.start;
  }

  std::vector<event_t> events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

  // Every sync sleeps this long inside the call (a wider window for a
  // misplaced acknowledgement to show).
  void set_sync_delay_ms(int ms) { delay_ms_ = ms; }

  // The next image write sleeps this long once its bytes are written (a
  // window for another write of the same range to overtake it).
  void delay_next_write_ms(int ms) { next_write_delay_ms_ = ms; }
  // Every image write sleeps this long before it is done (a slow disk).
  void set_write_delay_ms(int ms) { write_delay_ms_ = ms; }
  // Image writes that have started so far.
  int writes_started() const { return writes_started_.load(); }

  // Syncs wait inside the call until release_syncs.
  void hold_syncs() {
    std::lock_guard<std::mutex> g(mu_);
    held_ = true;
  }
  void release_syncs() {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Syncs waiting in hold_syncs.
  int syncs_waiting() {
    std::lock_guard<std::mutex> g(mu_);
    return waiting_;
  }

  // Syncs of paths containing `part` fail with `err` (0 stops failing).
  void fail_syncs_of(const std::string& part, int err) {
    std::lock_guard<std::mutex> g(mu_);
    fail_part_ = part;
    fail_errno_ = err;
  }

 private:
  static storage_recorder_t*& current() {
    static storage_recorder_t* r = nullptr;
    return r;
  }

  static std::string fd_path(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }

  void add(const event_t& e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(e);
  }

  static ssize_t on_pwrite(int fd, const void* buf, size_t n, off_t off) {
    storage_recorder_t* r = current();
    event_t e{kWrite, fd_path(fd)};
    e.offset = off;
    e.length = n;
    e.start = ++r->seq_;
    r->writes_started_++;
    ssize_t w = r->saved_.pwrite(fd, buf, n, off);
    int hold = r->next_write_delay_ms_.exchange(0) + r->write_delay_ms_.load();
    if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    e.rc = static_cast<int>(w < 0 ? -1 : 0);
    e.end = ++r->seq_;
    r->add(e);
    return w;
  }

  static ssize_t on_append(int fd, const void* buf, size_t n) {
    storage_recorder_t* r = current();
    event_t e{kAppend, fd_path(fd)};
    e.length = n;
    e.text.assign(static_cast<const char*>(buf), n);
    e.start = ++r->seq_;
    ssize_t w = r->saved_.append(fd, buf, n);
    e.rc = static_cast<int>(w < 0 ? -1 : 0);
    e.end = ++r->seq_;
    r->add(e);
    return w;
  }

  int sync_call(int fd, kind_t kind) {
    event_t e{kind, fd_path(fd)};
    e.start = ++seq_;
    int fail = 0;
    {
      std::unique_lock<std::mutex> g(mu_);
      waiting_++;
      cv_.wait(g, [this] { return !held_; });
      waiting_--;
      if (fail_errno_ != 0 && e.path.find(fail_part_) != std::string::npos) fail = fail_errno_;
    }
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    if (fail != 0) {
      e.rc = -1;
    } else {
      e.rc = kind == kDataSync ? saved_.fdatasync(fd) : saved_.fsync(fd);
      if (e.rc != 0) fail = errno;
    }
    e.end = ++seq_;
    add(e);
    errno = fail;
    return e.rc;
  }
  static int on_fdatasync(int fd) { return current()->sync_call(fd, kDataSync); }
  static int on_fsync(int fd) { return current()->sync_call(fd, kSync); }

  storage_io_t saved_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> next_write_delay_ms_{0};
  std::atomic<int> write_delay_ms_{0};
  std::atomic<int> writes_started_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event_t> events_;
  bool held_ = false;
  int waiting_ = 0;
  std::string fail_part_;
  int fail_errno_ = 0;
};

inline std::string pattern_block(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace server_test
