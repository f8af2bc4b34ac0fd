/*
 * Tests the server's command-line parsing. parse() wraps a list of arguments in an argv that
 * starts with a program name and passes it to parse_server_options. The result is 0 for a usable
 * configuration, -1 with a message in error for a bad one, and 1 when --help or --version was
 * answered on stdout. The cases check the defaults a bare --dir leaves, that each option and size
 * suffix lands in its field, the exact errors for rejected input, and that the usage text names
 * every option.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bf_version.h"

namespace {

// args is taken by value so that &a[0] yields writable char* pointers that stay valid for the
// whole call. name is static for the same reason, since argv needs char* rather than string
// literals.
int parse(std::vector<std::string> args, server_options_t* opts, std::string* error) {
  std::vector<char*> argv;
  static char name[] = "blockferry-server";
  argv.push_back(name);
  for (auto& a : args) argv.push_back(&a[0]);
  return parse_server_options(static_cast<int>(argv.size()), argv.data(), opts, error);
}

// Only --dir is given, so every other field must still hold its default.
TEST(ServerOptions, DefaultsNeedOnlyTheDirectory) {
  server_options_t o;
  std::string error;
  ASSERT_EQ(0, parse({"--dir", "/srv/images"}, &o, &error)) << error;
  EXPECT_EQ("/srv/images", o.dir);
  EXPECT_TRUE(o.listen.empty());  // all addresses, port 3389
  EXPECT_EQ(30000, o.binlog_interval_ms);
  EXPECT_EQ(4, o.max_inflight);
  EXPECT_FALSE(o.unsafe_ack_before_sync);  // acknowledgements wait for their sync
  EXPECT_EQ(kSyncIntervalDefaultMs, o.sync_interval_ms);
  // The sync batch default is given in MiB, and shifting it by 20 turns it into bytes.
  EXPECT_EQ(int64_t{kSyncBatchDefaultMiB} << 20, o.sync_batch_bytes);
  EXPECT_EQ(0, o.fault.close_after_messages);
  EXPECT_EQ(0, o.fault.drop_ack_every);
  EXPECT_EQ(0, o.fault.ack_delay_ms);
  // -1 means no injected binlog size. It can never clash with a real setting, because
  // --fault-binlog-size refuses negative values (see the rejected command lines below).
  EXPECT_EQ(-1, o.fault.binlog_size);
  // Limits a peer meets: loose enough for disks of many TiB.
  EXPECT_EQ(int64_t{64} << 40, o.max_image_size);
  // 64 << 40 bytes is 64 TiB, the same ceiling as the image size limit.
  EXPECT_EQ(int64_t{64} << 40, o.agent_quota);
  EXPECT_EQ(int64_t{1} << 30, o.min_free_space);
  EXPECT_EQ(64, o.max_devices);
  EXPECT_EQ(8, o.open_images);
  EXPECT_EQ(32, o.max_connections_per_address);
  EXPECT_TRUE(o.allow.empty());
  EXPECT_EQ(60, o.frame_timeout_s);
  EXPECT_EQ(300, o.idle_timeout_s);
  EXPECT_EQ(120, o.reply_timeout_s);
  EXPECT_EQ(int64_t{256} << 20, o.memory_per_address);
  EXPECT_EQ(int64_t{64} << 20, o.journal_compact_size);
}

TEST(ServerOptions, ParsesTheLimits) {
  server_options_t o;
  std::string error;
  // Sizes take binary suffixes in either case, as in 16T and 512g. --memory-per-address-mb is a
  // count of MiB. --allow may repeat, and its networks are kept in order, IPv4 and IPv6 alike.
  ASSERT_EQ(0, parse({"--dir", "d", "--max-image-size", "16T", "--agent-quota", "512g",
                      "--min-free-space", "0", "--journal-compact-size", "4096", "--max-devices", "16",
                      "--open-images", "2", "--max-connections-per-address", "12", "--allow",
                      "10.0.0.0/8", "--allow", "fd00::/8", "--frame-timeout-s", "30",
                      "--idle-timeout-s", "90", "--reply-timeout-s", "45", "--memory-per-address-mb", "128"},
                     &o, &error))
      << error;
  EXPECT_EQ(int64_t{16} << 40, o.max_image_size);
  EXPECT_EQ(int64_t{512} << 30, o.agent_quota);
  EXPECT_EQ(0, o.min_free_space);
  EXPECT_EQ(4096, o.journal_compact_size);
  EXPECT_EQ(16, o.max_devices);
  EXPECT_EQ(2, o.open_images);
  EXPECT_EQ(12, o.max_connections_per_address);
  ASSERT_EQ(2u, o.allow.size());
  // cidr_text renders a parsed network back into the text it came from, so the round trip shows
  // the prefix length survived.
  EXPECT_EQ("10.0.0.0/8", cidr_text(o.allow[0]));
  EXPECT_EQ("fd00::/8", cidr_text(o.allow[1]));
  EXPECT_EQ(30, o.frame_timeout_s);
  EXPECT_EQ(90, o.idle_timeout_s);
  EXPECT_EQ(45, o.reply_timeout_s);
  EXPECT_EQ(int64_t{128} << 20, o.memory_per_address);
}

TEST(ServerOptions, SizesTakeBinaryUnits) {
  struct {
    const char* text;
    bool ok;
    int64_t bytes;
  } cases[] = {
      {"0", true, 0},          {"4096", true, 4096},         {"1k", true, 1024},
      {"64M", true, 64 << 20}, {"1G", true, int64_t{1} << 30}, {"16T", true, int64_t{16} << 40},
      {"8388607T", true, int64_t{8388607} << 40},
      {"8388608T", false, 0},  // past 2^63 - 1
      {"", false, 0},          {"G", false, 0},             {"1.5G", false, 0},
      {"-1", false, 0},        {"1GB", false, 0},           {"1 G", false, 0},
  };
  // Each text must parse to exactly the listed bytes or be refused. v starts at -7, so a success
  // that never writes v fails the comparison. The upper bound works like this: 8388607T is (2^23 -
  // 1) × 2^40 = 2^63 - 2^40, which fits in int64_t, while 8388608T is 2^63 and overflows.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = -7;
    EXPECT_EQ(c.ok, parse_size(c.text, &v));
    if (c.ok) {
      EXPECT_EQ(c.bytes, v);
    }
  }
}

TEST(ServerOptions, ParsesEveryOption) {
  server_options_t o;
  std::string error;
  ASSERT_EQ(0, parse({"--dir", "d", "--listen", "127.0.0.1:0", "--listen", "[::1]:3390",
                      "--log-file", "l", "--binlog-interval-ms", "50", "--stats-every", "10",
                      "--max-connections", "20", "--max-inflight", "2", "--max-pending-replies", "8",
                      "--memory-budget-mb", "128", "--sync-interval-ms", "0",
                      "--sync-batch-mb", "7", "--unsafe-ack-before-sync", "--fault-close-after", "3",
                      "--fault-drop-ack-every", "5", "--fault-ack-delay-ms", "100",
                      "--fault-binlog-size", "10737418241"},
                     &o, &error))
      << error;
  ASSERT_EQ(2u, o.listen.size());
  EXPECT_EQ("127.0.0.1", o.listen[0].host);
  EXPECT_EQ(0, o.listen[0].port);
  EXPECT_EQ("::1", o.listen[1].host);
  EXPECT_EQ(3390, o.listen[1].port);
  EXPECT_EQ("l", o.log_file);
  EXPECT_EQ(50, o.binlog_interval_ms);
  EXPECT_EQ(10, o.stats_every_blocks);
  EXPECT_EQ(20, o.max_connections);
  EXPECT_EQ(2, o.max_inflight);
  EXPECT_EQ(8, o.max_pending_replies);
  // --memory-budget-mb 128 is stored as 128 MiB in bytes.
  EXPECT_EQ(128LL << 20, o.memory_budget);
  EXPECT_EQ(0, o.sync_interval_ms);
  EXPECT_EQ(7LL << 20, o.sync_batch_bytes);
  EXPECT_TRUE(o.unsafe_ack_before_sync);
  EXPECT_EQ(3, o.fault.close_after_messages);
  EXPECT_EQ(5, o.fault.drop_ack_every);
  EXPECT_EQ(100, o.fault.ack_delay_ms);
  EXPECT_EQ(10737418241LL, o.fault.binlog_size);
}

TEST(ServerOptions, MetricsFileAndStateInterval) {
  server_options_t o;
  std::string error;
  // This is checked before parsing: a freshly built server_options_t already holds the default
  // state interval.
  EXPECT_EQ(kStateIntervalDefaultMs, o.state_interval_ms);
  EXPECT_TRUE(o.metrics_file.empty());  // no metrics file unless asked
  ASSERT_EQ(0, parse({"--dir", "d", "--metrics-file", "/tmp/bf.prom", "--state-interval-ms", "250"}, &o,
                     &error))
      << error;
  EXPECT_EQ("/tmp/bf.prom", o.metrics_file);
  EXPECT_EQ(250, o.state_interval_ms);
}

TEST(ServerOptions, RejectsBadCommandLines) {
  // --listen accepts only numeric addresses. localhost is refused, a bare IPv6 address needs
  // brackets, and the port must be at most 65535. --max-devices is refused at 0 and at 4097.
  // Intervals, batch sizes and the frame deadline are refused at 0.
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {"no dir", {}, "--dir DIR is required"},
      {"dir without value", {"--dir"}, "--dir needs a value"},
      {"unknown option", {"--dir", "d", "--fast"}, "unknown option '--fast'"},
      {"listen without port", {"--dir", "d", "--listen", "127.0.0.1"}, "bad --listen"},
      {"listen with host name", {"--dir", "d", "--listen", "localhost:1"}, "bad --listen"},
      {"listen port too big", {"--dir", "d", "--listen", "127.0.0.1:65536"}, "bad --listen"},
      {"bare ipv6", {"--dir", "d", "--listen", "::1:3389"}, "bad --listen"},
      {"number with junk", {"--dir", "d", "--max-inflight", "4x"}, "--max-inflight needs"},
      {"zero interval", {"--dir", "d", "--binlog-interval-ms", "0"}, "--binlog-interval-ms needs"},
      {"negative binlog size", {"--dir", "d", "--fault-binlog-size", "-1"}, "--fault-binlog-size"},
      {"missing number", {"--dir", "d", "--stats-every"}, "--stats-every needs"},
      {"zero sync batch", {"--dir", "d", "--sync-batch-mb", "0"}, "--sync-batch-mb needs"},
      {"negative sync interval", {"--dir", "d", "--sync-interval-ms", "-1"}, "--sync-interval-ms needs"},
      {"size without number", {"--dir", "d", "--agent-quota", "T"}, "--agent-quota needs a size"},
      {"size missing", {"--dir", "d", "--max-image-size"}, "--max-image-size needs a size"},
      {"network with host bits", {"--dir", "d", "--allow", "10.0.0.1/8"}, "bad --allow network '10.0.0.1/8'"},
      {"network as a name", {"--dir", "d", "--allow", "lan"}, "bad --allow network"},
      {"no devices", {"--dir", "d", "--max-devices", "0"}, "--max-devices needs"},
      {"too many devices", {"--dir", "d", "--max-devices", "4097"}, "--max-devices needs"},
      {"zero frame deadline", {"--dir", "d", "--frame-timeout-s", "0"}, "--frame-timeout-s needs"},
      {"metrics file in a missing directory", {"--dir", "d", "--metrics-file", "/nonexistent/bf.prom"},
       "directory /nonexistent does not exist"},
      {"metrics file names a directory", {"--dir", "d", "--metrics-file", "/tmp/"}, "names a directory"},
      {"metrics file without value", {"--dir", "d", "--metrics-file"}, "--metrics-file needs a value"},
      {"state interval too short", {"--dir", "d", "--state-interval-ms", "0"}, "--state-interval-ms needs"},
  };
  // Each case must fail with -1 and an error that contains the listed text. Only a substring is
  // compared, so a message may carry more detail, such as the offending value.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_options_t o;
    std::string error;
    EXPECT_EQ(-1, parse(c.args, &o, &error));
    EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
  }
}

TEST(ServerOptions, HelpNamesEveryOption) {
  std::string usage = server_usage();
  // Every option, including those of the verify and status subcommands, must appear somewhere in
  // the usage text.
  for (const char* opt : {"--dir", "--listen", "--log-file", "--binlog-interval-ms", "--stats-every",
                          "--max-connections", "--max-inflight", "--max-pending-replies",
                          "--memory-budget-mb", "--sync-interval-ms", "--sync-batch-mb",
                          "--unsafe-ack-before-sync", "--fault-close-after", "--fault-drop-ack-every",
                          "--fault-ack-delay-ms", "--fault-binlog-size", "--max-connections-per-address",
                          "--allow", "--max-image-size", "--agent-quota", "--min-free-space",
                          "--max-devices", "--open-images", "--frame-timeout-s", "--idle-timeout-s",
                          "--reply-timeout-s",
                          "--memory-per-address-mb", "--journal-compact-size", "verify", "--agent",
                          "--manifest", "--deep", "--repair-list", "--fix-size", "--metrics-file",
                          "--state-interval-ms", "status"}) {
    SCOPED_TRACE(opt);
    EXPECT_NE(std::string::npos, usage.find(opt));
  }
  server_options_t o;
  std::string error;
  testing::internal::CaptureStdout();
  // --help returns 1 even without --dir, and what it prints to stdout must equal server_usage()
  // exactly.
  EXPECT_EQ(1, parse({"--help"}, &o, &error));
  EXPECT_EQ(usage, testing::internal::GetCapturedStdout());
}

TEST(ServerOptions, VersionIsAnsweredWithoutADirectory) {
  server_options_t o;
  std::string error;
  testing::internal::CaptureStdout();
  // 1 means the request was answered and nothing more is to be done. The output is the program
  // name, BF_VERSION and a newline.
  EXPECT_EQ(1, parse({"--version"}, &o, &error));
  EXPECT_EQ(std::string("blockferry-server ") + BF_VERSION + "\n", testing::internal::GetCapturedStdout());
}

}  // namespace
