// The server over loopback: a real listener on a free port, a blocking test
// client sending real block messages and control commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <cinttypes>
#include <algorithm>
#include <memory>
#include <tuple>

#include <zstd.h>

#include "proto/block_message_decode.h"
#include "proto/control_commands.h"
#include "proto/reply_image.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"

using namespace server_test;

namespace {

class ServerLoopback : public ::testing::Test {
 protected:
  // The log file is opened before any server exists, so start-up lines land in the file that log()
  // and log_has() read. Images go under a fresh images directory inside the temporary root.
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    log_path_ = root_ + "/server.log";
    ASSERT_EQ(0, server_log_open(log_path_.c_str()));
    opts_.dir = root_ + "/images";
  }

  // The server is destroyed before the log is closed, so anything it writes while shutting down
  // still has an open log.
  void TearDown() override {
    server_.reset();
    server_log_close();
  }

  // The server starts with whatever opts_ the test set beforehand; changing opts_ after this call
  // does not reach the running server.
  void start() {
    server_ = std::make_unique<running_server_t>();
    ASSERT_EQ(0, server_->start(opts_));
  }

  // Stops the server and checks that it left nothing behind on its loop.
  void stop() {
    server_->stop();
    EXPECT_EQ(0, server_->loop_close_rc);
    EXPECT_EQ(0, server_->exit_status);
  }

  std::string image(const char* agent, int devno) {
    return read_file(opts_.dir + "/" + agent + "/disk" + std::to_string(devno) + ".img");
  }
  std::string log() { return read_file(log_path_); }
  // The log is polled through wait_for rather than read once, so a line the server has not written
  // yet does not fail the check at once.
  bool log_has(const std::string& text) {
    return wait_for([&] { return log().find(text) != std::string::npos; });
  }

  void connect(client_t* c, const char* source = nullptr) {
    ASSERT_TRUE(c->connect_to(server_->port, source));
  }

  // Reads exactly one acknowledgement and checks all three fields. It therefore suits only places
  // where a single block is in flight or replies come back in send order.
  void expect_ack(client_t* c, int devno, int64_t offset, int size) {
    reply_record r{};
    ASSERT_EQ(1, c->read_ack(&r));
    EXPECT_EQ(kReplyAck, r.type);
    EXPECT_EQ(devno, r.devno);
    EXPECT_EQ(offset, r.offset);
    EXPECT_EQ(size, r.size);
  }

  // Acknowledgements may come in any order when blocks are in work together.
  void expect_acks(client_t* c, std::vector<std::tuple<int, int64_t, int>> want) {
    // want is taken by value, so sorting it here leaves the caller's list alone. Both lists are
    // sorted by (devno, offset, size), so only the set of acknowledgements is compared, not their
    // order.
    std::vector<std::tuple<int, int64_t, int>> got;
    for (size_t i = 0; i < want.size(); i++) {
      reply_record r{};
      // read_ack must return 1 for each expected block, and the index in the message tells which
      // acknowledgement was missing.
      ASSERT_EQ(1, c->read_ack(&r)) << "ack " << i;
      EXPECT_EQ(kReplyAck, r.type);
      got.emplace_back(r.devno, r.offset, r.size);
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
  }

  TempDir tmp_{"bf-server"};
  std::string root_, log_path_;
  server_options_t opts_;
  std::unique_ptr<running_server_t> server_;
};

const int kMiB = 1 << 20;

TEST_F(ServerLoopback, BlocksLandInImagesAndAreAcknowledged) {
  start();
  client_t c;
  connect(&c);
  std::string b0 = pattern_block(8 * kMiB, 1);
  std::string b1 = pattern_block(8 * kMiB, 2);
  std::string tail = pattern_block(1000, 3);
  // The two 8 MiB blocks go to device 0 and the 1000-byte block to offset 4096 of device 3. All
  // three may be in work at once.
  ASSERT_TRUE(c.send_block(0, 0, b0));
  ASSERT_TRUE(c.send_block(0, 8 * kMiB, b1));
  ASSERT_TRUE(c.send_block(3, 4096, tail));
  expect_acks(&c, {{0, 0, 8 * kMiB}, {0, 8 * kMiB, 8 * kMiB}, {3, 4096, 1000}});
  stop();

  // Device 0 holds the two blocks back to back. Device 3 was never written before offset 4096, so
  // that range reads back as zeros.
  EXPECT_EQ(b0 + b1, image("127.0.0.1", 0));
  EXPECT_EQ(std::string(4096, '\0') + tail, image("127.0.0.1", 3));

  // One journal record per block, with the bytes' XXH64.
  std::string binlog = read_file(opts_.dir + "/127.0.0.1/binlog");
  // The longest pattern, " 0 0 8388608 " plus 16 hex digits and a newline, needs 31 bytes with the
  // terminator.
  char hash[32];
  // The pattern matches the tail of a record: devno, offset and size, then the block's XXH64 with
  // seed 0 as 16 hex digits. Fields earlier in the record are not checked.
  snprintf(hash, sizeof hash, " 3 4096 1000 %016" PRIx64 "\n", XXH64(tail.data(), tail.size(), 0));
  EXPECT_NE(std::string::npos, binlog.find(hash)) << binlog;
  snprintf(hash, sizeof hash, " 0 0 8388608 %016" PRIx64 "\n", XXH64(b0.data(), b0.size(), 0));
  EXPECT_NE(std::string::npos, binlog.find(hash)) << binlog;
  // Three newlines means exactly one record per acknowledged block and nothing more.
  EXPECT_EQ(3, std::count(binlog.begin(), binlog.end(), '\n'));
  // 16778216 is 2 × 8388608 + 1000, the bytes of all three blocks.
  EXPECT_NE(std::string::npos, log().find("summary blocks=3 bytes=16778216"));
}

TEST_F(ServerLoopback, ResentBlockIsAppliedAndAcknowledgedAgain) {
  start();
  client_t c;
  connect(&c);
  std::string old_bytes = pattern_block(4096, 7);
  std::string new_bytes = pattern_block(4096, 8);
  ASSERT_TRUE(c.send_block(0, 0, old_bytes));
  expect_ack(&c, 0, 0, 4096);
  // The same device and offset arrive again with other bytes. The server acknowledges the block a
  // second time, and the later bytes are what the image keeps.
  ASSERT_TRUE(c.send_block(0, 0, new_bytes));
  expect_ack(&c, 0, 0, 4096);
  stop();
  EXPECT_EQ(new_bytes, image("127.0.0.1", 0));
}

TEST_F(ServerLoopback, ZeroBlocksStaySparse) {
  start();
  client_t c;
  connect(&c);
  std::string data = pattern_block(kMiB, 4);
  ASSERT_TRUE(c.send_block(0, 0, data));
  expect_ack(&c, 0, 0, kMiB);
  // Past the end: becomes a hole.
  ASSERT_TRUE(c.send_block(0, 8 * kMiB, std::string(8 * kMiB, '\0')));
  expect_ack(&c, 0, 8 * kMiB, 8 * kMiB);
  // Over data (a block that became empty since an earlier run): zeros.
  ASSERT_TRUE(c.send_block(0, 0, std::string(kMiB / 2, '\0')));
  expect_ack(&c, 0, 0, kMiB / 2);
  stop();

  std::string img = image("127.0.0.1", 0);
  // The 8 MiB of zeros at offset 8 MiB still extends the file to 16 MiB, even though it is stored
  // as a hole.
  ASSERT_EQ(static_cast<size_t>(16 * kMiB), img.size());
  // The zeros at offset 0 covered only the first half of the 1 MiB data block, so the second half
  // keeps its pattern.
  EXPECT_EQ(std::string(kMiB / 2, '\0'), img.substr(0, kMiB / 2));
  EXPECT_EQ(data.substr(kMiB / 2), img.substr(kMiB / 2, kMiB / 2));
  EXPECT_EQ(std::string(15 * kMiB, '\0'), img.substr(kMiB));
  // st_blocks counts 512-byte units, so the bound compares the allocated bytes against the 1 MiB
  // that was ever data.
  struct stat st;
  ASSERT_EQ(0, stat((opts_.dir + "/127.0.0.1/disk0.img").c_str(), &st));
  EXPECT_LE(st.st_blocks * 512, 1 * kMiB);  // only the surviving data is allocated
}

TEST_F(ServerLoopback, EndIncrementalAnswersDurableEveryTime) {
  start();
  client_t c;
  connect(&c);
  ASSERT_TRUE(c.send_command(kCtlIncremental));
  ASSERT_TRUE(c.send_block(1, 0, pattern_block(5000, 5)));
  expect_ack(&c, 1, 0, 5000);
  // End-of-incremental is sent twice. The second one, with no new blocks after the first, must
  // still get a durable reply.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send_command(kCtlEndIncremental));
    reply_record r{};
    // read_reply is used here, not read_ack, because the expected answer is a durable reply rather
    // than a block acknowledgement.
    ASSERT_EQ(1, c.read_reply(&r));
    EXPECT_EQ(kReplyDurable, r.type);
  }
  EXPECT_TRUE(log_has("incremental run announced agent=127.0.0.1"));
  EXPECT_TRUE(log_has("incremental data durable agent=127.0.0.1"));
  stop();
}

TEST_F(ServerLoopback, BinlogSizeIsReportedPeriodically) {
  // 50 ms makes reports frequent enough that the test does not wait long for three of them.
  opts_.binlog_interval_ms = 50;
  start();
  client_t c;
  connect(&c);
  ASSERT_TRUE(c.send_block(0, 0, pattern_block(100, 6)));
  expect_ack(&c, 0, 0, 100);
  std::string binlog_path = opts_.dir + "/127.0.0.1/binlog";
  // The next report after the record was written carries the file's size.
  reply_record r{};
  // Three reports are read and each must be a binlog report. Only the last one's size is compared,
  // which gives the record time to reach the file.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(1, c.read_reply(&r));
    ASSERT_EQ(kReplyBinlog, r.type);
  }
  // A binlog report carries the file's size in its offset field.
  EXPECT_EQ(static_cast<int64_t>(read_file(binlog_path).size()), r.offset);
  EXPECT_GT(r.offset, 0);
  stop();
}

TEST_F(ServerLoopback, FaultBinlogSizeIsReportedAsGiven) {
  opts_.binlog_interval_ms = 20;
  // 10737418241 is 10 × 2^30 + 1, above any 32-bit value, so the check shows the size is reported
  // in full through the 64-bit offset.
  opts_.fault.binlog_size = 10737418241LL;
  start();
  client_t c;
  connect(&c);
  reply_record r{};
  // No block is sent, so the first reply on the connection is a binlog report carrying the
  // injected size.
  ASSERT_EQ(1, c.read_reply(&r));
  EXPECT_EQ(kReplyBinlog, r.type);
  EXPECT_EQ(10737418241LL, r.offset);
  stop();
}

TEST_F(ServerLoopback, EachAgentGetsItsOwnDirectory) {
  start();
  client_t a, b;
  // Two source addresses make two agents, each with its own directory named after its address.
  connect(&a, "127.0.0.1");
  connect(&b, "127.0.0.2");
  ASSERT_TRUE(a.send_block(0, 0, std::string(10, 'a')));
  ASSERT_TRUE(b.send_block(0, 0, std::string(10, 'b')));
  expect_ack(&a, 0, 0, 10);
  expect_ack(&b, 0, 0, 10);
  stop();
  EXPECT_EQ(std::string(10, 'a'), image("127.0.0.1", 0));
  EXPECT_EQ(std::string(10, 'b'), image("127.0.0.2", 0));
}

TEST_F(ServerLoopback, ParallelConnectionsOfOneAgentShareItsImages) {
  start();
  const int kConns = 10;
  client_t c[kConns];
  // Each of the ten connections writes its own 1 MiB slice at i MiB of device 0. The image must
  // then be the ten slices in connection order.
  for (auto& x : c) connect(&x);
  std::string expected;
  for (int i = 0; i < kConns; i++) {
    std::string b = pattern_block(kMiB, 100 + i);
    expected += b;
    ASSERT_TRUE(c[i].send_block(0, static_cast<uint64_t>(i) * kMiB, b));
  }
  // Each connection has only one block in flight, so checking one acknowledgement per connection
  // needs no sorting.
  for (int i = 0; i < kConns; i++) expect_ack(&c[i], 0, static_cast<int64_t>(i) * kMiB, kMiB);
  stop();
  EXPECT_EQ(expected, image("127.0.0.1", 0));
}

TEST_F(ServerLoopback, LastConnectionClosedSyncsTheAgent) {
  start();
  {
    // The client leaves scope at the closing brace, which closes the agent's only connection. That
    // close is what the logged sync below waits for.
    client_t c;
    connect(&c);
    ASSERT_TRUE(c.send_block(0, 0, std::string(10, 's')));
    expect_ack(&c, 0, 0, 10);
  }
  EXPECT_TRUE(log_has("images synced agent=127.0.0.1"));
  stop();
}

// Every kind of bad input closes that connection, names the reason, and
// leaves other connections and acknowledged data alone.
TEST_F(ServerLoopback, BadInputClosesOnlyThatConnection) {
  // Frame header: the payload length as 4 bytes in network byte order.
  auto frame_len = [](uint32_t len) {
    uint32_t be = htonl(len);
    return std::string(reinterpret_cast<char*>(&be), 4);
  };
  // A block message with chosen content: the three bytes "abc", which lead to block decoding in
  // these cases, then the content compressed with zstd at level 1. The buffer is sized by
  // ZSTD_compressBound and then trimmed to what was written.
  auto block_msg = [](const std::string& content) {
    std::string out(ZSTD_compressBound(content.size()) + 3, '\0');
    memcpy(&out[0], "abc", 3);
    size_t n = ZSTD_compress(&out[3], out.size() - 3, content.data(), content.size(), 1);
    out.resize(n + 3);
    return out;
  };
  auto frame = [&](const std::string& payload) {
    return frame_len(static_cast<uint32_t>(payload.size())) + payload;
  };
  // good is a well-formed block message from the real encoder, cut short below for the truncated
  // case. The encoder's buffer is freed once it has been copied.
  std::string good;
  {
    encoded_block_t e{};
    std::string bytes(1000, 'g');
    block_message_build(0, 0, bytes.data(), 1000, &e);
    good.assign(e.msg, static_cast<size_t>(e.msg_size));
    free(e.msg);
  }
  // A small content the server accepts. The keeper sends it after each bad case, and its 6 bytes
  // land at offset 100.
  const std::string msgpack_ok = std::string("\x93\x00\x00\xc4\x01\x07", 6);

  // Each case holds the raw bytes a fresh connection sends and the text that must follow reason=
  // in the log. For example, 32 << 20 zero bytes is the 33554432 named in the bomb case.
  struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"frame over the limit", frame_len(static_cast<uint32_t>(block_message_max_size() + 1)) + "abc",
       "corrupt frame"},
      {"frame of 2 GiB", frame_len(0x7ffffff0u), "corrupt frame"},
      {"zero length", frame_len(0) + "xxxx", "corrupt frame"},
      {"negative length", frame_len(0x80000000u) + "xxxx", "corrupt frame"},
      {"unknown kind", frame("hello"), "unknown message kind"},
      {"unknown command", frame(std::string("ctlFoo\0", 7)), "unknown message kind"},
      {"command without NUL", frame("ctlIncremental"), "unknown message kind"},
      {"truncated zstd", frame(good.substr(0, good.size() - 4)), "bad block message: truncated"},
      {"corrupt zstd", frame("abc" + std::string(40, '\x5a')), "bad block message: corrupt zstd"},
      {"decompression bomb", frame(block_msg(std::string(32 << 20, '\0'))), "bad block message: zstd content of 33554432 bytes exceeds the limit"},
      {"wrong shape", frame(block_msg(std::string("\x92\x00\x00", 3))), "bad block message: content is not a 3-element array"},
      {"devno absurd", frame(block_msg(std::string("\x93\xcd\x13\x88\x00\xc4\x01\x07", 8))),
       "bad block message: device number 5000 out of range"},
      {"offset absurd",
       frame(block_msg(std::string("\x93\x00\xcf\xff\xff\xff\xff\xff\xff\xff\xff\xc4\x01\x07", 14))),
       "bad block message: offset 18446744073709551615 out of range"},
      {"zero-length block", frame(block_msg(std::string("\x93\x00\x00\xc4\x00", 5))),
       "bad block message: block length 0 out of range"},
      {"close mid-frame", frame_len(1000) + "abc", "peer closed the connection"},
  };
  // A one-minute binlog interval keeps periodic reports out of this test's run.
  opts_.binlog_interval_ms = 60000;
  start();
  client_t keeper;
  connect(&keeper);
  // The keeper's first block is acknowledged before any bad input and must survive every case.
  ASSERT_TRUE(keeper.send_block(0, 0, std::string(100, 'k')));
  expect_ack(&keeper, 0, 0, 100);

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_t bad;
    connect(&bad);
    // send_raw skips framing, so each case's bytes go out exactly as listed.
    ASSERT_TRUE(bad.send_raw(c.bytes.data(), c.bytes.size()));
    // This case ends its half-sent frame by closing from the client side. Every other case waits
    // for the server to close the connection.
    if (std::string(c.name) == "close mid-frame") {
      bad.close_now();
    } else {
      EXPECT_TRUE(bad.closed_by_peer());
    }
    EXPECT_TRUE(log_has(std::string("reason=") + c.reason));
    // The other connection still works.
    ASSERT_TRUE(keeper.send_block(0, 100, msgpack_ok));
    expect_ack(&keeper, 0, 100, 6);
  }
  stop();
  // Every round rewrote the same 6 bytes at offset 100, so the image is the keeper's 100 bytes
  // plus one copy of them.
  EXPECT_EQ(std::string(100, 'k') + msgpack_ok, image("127.0.0.1", 0));
}

TEST_F(ServerLoopback, FaultCloseAfterMessagesAcknowledgesThenCloses) {
  // With close_after_messages set to 3, the server acknowledges three messages and then closes the
  // connection.
  opts_.fault.close_after_messages = 3;
  start();
  client_t c;
  connect(&c);
  // All five blocks are sent up front, so the last two reach a connection that the server ends
  // after the third.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(c.send_block(0, static_cast<uint64_t>(i) * 10, std::string(10, 'c')));
  expect_acks(&c, {{0, 0, 10}, {0, 10, 10}, {0, 20, 10}});
  reply_record r{};
  EXPECT_EQ(0, c.read_reply(&r));  // then the end of the stream
  EXPECT_TRUE(log_has("reason=fault injection: closed after 3 messages"));
  stop();
  EXPECT_EQ(30u, image("127.0.0.1", 0).size());  // messages after the 3rd were not applied
}

TEST_F(ServerLoopback, FaultDropAckEveryNthStillWritesTheBlock) {
  // Every second acknowledgement is dropped: of four blocks, two acknowledgements arrive, yet all
  // four blocks are written.
  opts_.fault.drop_ack_every = 2;
  start();
  client_t c;
  connect(&c);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(c.send_block(0, static_cast<uint64_t>(i) * 10, std::string(10, 'a' + i)));
  std::vector<int64_t> acked;
  reply_record r{};
  while (c.read_ack(&r, 500) == 1) acked.push_back(r.offset);
  EXPECT_EQ(2u, acked.size());
  stop();
  EXPECT_EQ("aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd", image("127.0.0.1", 0));
  EXPECT_NE(std::string::npos, log().find("acks_dropped=2"));
}

TEST_F(ServerLoopback, FaultAckDelayHoldsTheAcknowledgement) {
  opts_.fault.ack_delay_ms = 300;
  start();
  client_t c;
  connect(&c);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send_block(0, 0, std::string(10, 'd')));
  expect_ack(&c, 0, 0, 10);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // 290 rather than 300 leaves room for timer and clock granularity.
  EXPECT_GE(waited.count(), 290);
  stop();
}

TEST_F(ServerLoopback, PeerThatNeverReadsIsPausedNotBuffered) {
  // At most 16 replies may wait to be sent. stats_every_blocks is set far above the number of
  // blocks this test sends.
  opts_.max_pending_replies = 16;
  opts_.stats_every_blocks = 1000000;
  start();
  client_t c;
  ASSERT_TRUE(c.connect_to(server_->port, nullptr, 4096));
  int small = 4096;
  // A small client send buffer limits how much the kernel holds between the two ends, so a server
  // that stops reading shows up quickly as a stalled send.
  setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // A tiny block message, sent over and over without reading a reply.
  encoded_block_t e{};
  std::string bytes(8, 'p');
  ASSERT_EQ(0, block_message_build(0, 0, bytes.data(), 8, &e));
  // The header is built by hand as three zero bytes followed by the size, so this only works while
  // e.msg_size is below 256.
  std::string one = std::string("\0\0\0", 3) + static_cast<char>(e.msg_size) + std::string(e.msg, e.msg_size);
  free(e.msg);
  std::string burst;
  for (int i = 0; i < 1000; i++) burst += one;
  // Nonblocking sends let the loop notice when the server stops reading, instead of hanging inside
  // send.
  fcntl(c.fd, F_SETFL, O_NONBLOCK);
  size_t sent_msgs = 0;
  size_t partial = 0;
  auto stalled_since = std::chrono::steady_clock::now();
  // Sends until no byte has gone out for 500 ms. partial is how far into the current message the
  // socket got, and the next send resumes at that point in the burst. This works because the burst
  // holds only whole messages.
  while (std::chrono::steady_clock::now() - stalled_since < std::chrono::milliseconds(500)) {
    ssize_t w = send(c.fd, burst.data() + partial, burst.size() - partial, MSG_NOSIGNAL);
    if (w > 0) {
      partial += static_cast<size_t>(w);
      sent_msgs += partial / one.size();
      partial %= one.size();
      stalled_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The cap of two million messages ends the loop if the server never pauses.
    if (sent_msgs > 2000000) break;
  }
  // The server stopped reading: the client's sending stalled long before
  // two million messages.
  EXPECT_LT(sent_msgs, 2000000u);
  // Now read every reply while the rest goes out: the server resumes and
  // answers every message.
  fcntl(c.fd, F_SETFL, 0);
  // Counts one more message than was sent so far: the send below either completes the partial
  // message or, when partial is 0, sends a whole one, and the server acknowledges either.
  size_t total = sent_msgs + 1;
  int read_ok = 0;
  // The reader runs on its own thread so replies are drained while the main thread's blocking send
  // completes. Each read may wait up to 10 s.
  std::thread reader([&] {
    reply_record r{};
    for (size_t i = 0; i < total; i++) {
      if (c.read_ack(&r, 10000) != 1) return;
    }
    read_ok = 1;
  });
  EXPECT_TRUE(c.send_raw(burst.data() + partial, one.size() - partial));
  reader.join();
  EXPECT_EQ(1, read_ok);
  stop();
  // The trailing space keeps, for example, blocks=12 from matching a log line that says
  // blocks=123.
  EXPECT_NE(std::string::npos, log().find("summary blocks=" + std::to_string(total) + " "));
}

TEST_F(ServerLoopback, HundredsOfIdleConnectionsDoNotBlockWork) {
  // A limit of 400 leaves room for the 300 idle connections plus the working one.
  opts_.max_connections = 400;
  start();
  std::vector<std::unique_ptr<client_t>> idle;
  for (int i = 0; i < 300; i++) {
    // From addresses of their own: one address has a limit of its own.
    std::string source = "127.0.1." + std::to_string(1 + i % 250);
    if (i >= 250) source = "127.0.2." + std::to_string(i - 249);
    idle.push_back(std::make_unique<client_t>());
    ASSERT_TRUE(idle.back()->connect_to(server_->port, source.c_str()));
  }
  client_t c;
  connect(&c);
  ASSERT_TRUE(c.send_block(0, 0, pattern_block(kMiB, 9)));
  expect_ack(&c, 0, 0, kMiB);
  stop();  // idle connections are closed by the stop
  EXPECT_EQ(pattern_block(kMiB, 9), image("127.0.0.1", 0));
}

TEST_F(ServerLoopback, ConnectionsOverTheLimitAreClosed) {
  // With a limit of 2, a and b are admitted, and c, the third, is closed with the reason logged.
  opts_.max_connections = 2;
  start();
  client_t a, b, c;
  connect(&a);
  connect(&b);
  connect(&c);
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(log_has("reason=too many connections (limit 2)"));
  ASSERT_TRUE(a.send_block(0, 0, std::string(10, 'a')));
  expect_ack(&a, 0, 0, 10);
  stop();
}

TEST_F(ServerLoopback, StopLetsRunningWorkFinishAndSyncs) {
  start();
  client_t c;
  connect(&c);
  std::string big = pattern_block(8 * kMiB, 11);
  // Four copies of the 8 MiB block go to offsets 0, 8, 16 and 24 MiB.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(c.send_block(0, static_cast<uint64_t>(i) * 8 * kMiB, big));
  // Stop as soon as the server has the first one.
  reply_record r{};
  ASSERT_EQ(1, c.read_ack(&r));
  // A stop is requested while later blocks are still in flight. The acknowledgements that still
  // arrive are then counted.
  server_request_stop(server_->srv);
  int acks = 1;
  while (c.read_ack(&r, 5000) == 1) acks++;
  stop();
  // Whatever was acknowledged is on the image.
  std::string img = image("127.0.0.1", 0);
  // The image must reach at least the end of the last acknowledged region, and the first acks 8
  // MiB regions must each hold the block.
  ASSERT_GE(img.size(), static_cast<size_t>(acks) * 8 * kMiB);
  for (int i = 0; i < acks; i++) EXPECT_EQ(big, img.substr(static_cast<size_t>(i) * 8 * kMiB, 8 * kMiB));
}

TEST(ServerStart, UnusableDirectoryOrAddressFailsCleanly) {
  TempDir tmp("bf-server");
  const std::string private_dir = tmp.path();  // 0700, ours
  struct {
    const char* name;
    std::string dir;
    listen_addr_t addr;
    const char* reason;
  } cases[] = {
      {"directory is a file", "/dev/null", {"127.0.0.1", 0}, "is not a directory"},
      {"address not local", private_dir, {"192.0.2.1", 0}, "cannot listen on 192.0.2.1:0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uv_loop_t loop;
    // Each case gets a loop of its own, so that uv_loop_close can show the failed start left no
    // handle behind.
    uv_loop_init(&loop);
    server_options_t o;
    o.dir = c.dir;
    o.listen.push_back(c.addr);
    server_t* srv = server_new();
    std::string error;
    EXPECT_EQ(-1, server_start(srv, &loop, o, false, &error));
    EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
    // Running the loop lets any handle closed during the failed start finish closing before
    // uv_loop_close checks for leftovers.
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(0, uv_loop_close(&loop));
    server_free(srv);
  }
  rmdir(private_dir.c_str());
}

}  // namespace
