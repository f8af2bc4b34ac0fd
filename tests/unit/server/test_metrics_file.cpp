// The metrics file's text and its replacement: label escaping, a text every
// sample of which a Prometheus reader accepts, and a write that goes through
// a temporary file and a rename.
#include "server/metrics_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/prometheus_text.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"

using namespace server_test;

namespace {

// Each case pairs a raw label value with its expected escaped form: only the double quote, the
// backslash and the newline change, so the percent sign and colons of a scoped IPv6 address pass
// through unchanged.
TEST(MetricsFile, LabelValuesAreEscaped) {
  struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain address", "10.0.0.5", "10.0.0.5"},
      {"scoped ipv6", "fe80::1%eth0", "fe80::1%eth0"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"newline", "a\nb", "a\\nb"},
  };
  for (auto& c : cases) {
    // All cases share one assertion, so SCOPED_TRACE puts the case name into any failure message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, prometheus_label_value(c.in));
  }
}

TEST(MetricsFile, TextParsesAndCarriesEveryValue) {
  metrics_snapshot_t m;
  m.agents.push_back({"10.0.0.5", 3, 25165824, 2});
  // An agent name holding a quote, a backslash and a newline must be escaped in the text and still
  // parse; its escaped key is looked up below.
  m.agents.push_back({"odd\"\\\nname", 1, 10, 1});
  m.syncs = 4;
  m.sync_failures = 1;
  m.sync_seconds = 0.25;
  m.connections_open = 7;
  m.refused_not_allowed = 5;
  m.refused_global_limit = 6;
  m.refused_address_limit = 8;
  // 1 << 30 is 1073741824 bytes, which still fits in an int.
  m.free_bytes = 1 << 30;
  // p.samples is keyed by the metric name plus its label set, and p.types maps each metric family
  // to its declared type.
  prometheus_test::parsed_t p = prometheus_test::parse(format_metrics(m));
  ASSERT_EQ("", p.error);
  const char* agent = "{agent=\"10.0.0.5\"}";
  EXPECT_EQ(3, p.samples.at(std::string("blockferry_server_agent_blocks_received_total") + agent));
  EXPECT_EQ(25165824, p.samples.at(std::string("blockferry_server_agent_bytes_received_total") + agent));
  EXPECT_EQ(2, p.samples.at(std::string("blockferry_server_agent_acks_sent_total") + agent));
  EXPECT_EQ(1, p.samples.at("blockferry_server_agent_acks_sent_total{agent=\"odd\\\"\\\\\\nname\"}"));
  // The sync count and sync time come out as the _count and _sum samples of sync_seconds.
  EXPECT_EQ(4, p.samples.at("blockferry_server_sync_seconds_count"));
  EXPECT_DOUBLE_EQ(0.25, p.samples.at("blockferry_server_sync_seconds_sum"));
  EXPECT_EQ(1, p.samples.at("blockferry_server_sync_failures_total"));
  EXPECT_EQ(7, p.samples.at("blockferry_server_connections_open"));
  EXPECT_EQ(5, p.samples.at("blockferry_server_connections_refused_total{reason=\"address_not_allowed\"}"));
  EXPECT_EQ(6, p.samples.at("blockferry_server_connections_refused_total{reason=\"connection_limit\"}"));
  EXPECT_EQ(8, p.samples.at("blockferry_server_connections_refused_total{reason=\"address_connection_limit\"}"));
  EXPECT_EQ(1 << 30, p.samples.at("blockferry_server_free_bytes"));
  for (auto& t : p.types) {
    SCOPED_TRACE(t.first);
    // rfind with position 0 can match only at the start, so it returns 0 exactly when the name
    // begins with blockferry_server_.
    EXPECT_EQ(0u, t.first.rfind("blockferry_server_", 0));
    if (t.second == "counter") {
      EXPECT_EQ("_total", t.first.substr(t.first.size() - 6));
    }
  }
}

TEST(MetricsFile, UnknownFreeSpaceIsLeftOut) {
  metrics_snapshot_t m;
  // A value of -1 marks free space as unknown, and the free_bytes metric is then left out of the
  // text entirely.
  m.free_bytes = -1;
  std::string text = format_metrics(m);
  EXPECT_EQ("", prometheus_test::parse(text).error);
  EXPECT_EQ(std::string::npos, text.find("free_bytes"));
}

TEST(MetricsFile, WriteReplacesTheFileReadableByOthers) {
  TempDir tmp("bf-metrics");
  const std::string dir = tmp.path();
  std::string path = dir + "/bf.prom";
  // With umask 077 a new file would lose its group and other bits, so the mode check below shows
  // that the writer sets 0644 itself.
  mode_t old = umask(077);
  std::string error;
  EXPECT_EQ(0, write_metrics_file(path, "a 1\n", &error)) << error;
  EXPECT_EQ(0, write_metrics_file(path, "a 2\n", &error)) << error;
  umask(old);
  EXPECT_EQ("a 2\n", read_file(path));
  // A failed access means the path + ".tmp" file used for the write and rename is gone.
  EXPECT_NE(0, access((path + ".tmp").c_str(), F_OK));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The 07777 mask drops the file type bits and keeps the permission, setuid, setgid and sticky
  // bits.
  EXPECT_EQ(0644u, st.st_mode & 07777);

  // A path that cannot be replaced keeps its old content and leaves no
  // temporary file.
  std::string blocked = dir + "/sub";
  // A directory at the target path cannot be replaced by a regular file, so the rename step fails.
  ASSERT_EQ(0, mkdir(blocked.c_str(), 0700));
  EXPECT_EQ(-1, write_metrics_file(blocked, "a 3\n", &error));
  EXPECT_NE(std::string::npos, error.find("cannot rename")) << error;
  EXPECT_NE(0, access((blocked + ".tmp").c_str(), F_OK));
  EXPECT_EQ(-1, write_metrics_file(dir + "/missing/bf.prom", "a 3\n", &error));
}

}  // namespace
