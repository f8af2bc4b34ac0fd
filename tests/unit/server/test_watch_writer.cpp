// The metrics file of a running server: it appears, every version of it is
// complete Prometheus text, and it counts a known transfer, its syncs and
// the connections refused at accept by reason.
#include "server/watch_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "server/access_list.h"
#include "server/agent_state_file.h"
#include "support/prometheus_text.h"
#include "support/server_test_client.h"
#include "support/temp_dir.h"

using namespace server_test;

namespace {

class WatchWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(0, server_log_open((root_ + "/server.log").c_str()));
    opts_.dir = root_ + "/images";
    opts_.metrics_file = root_ + "/bf.prom";
    opts_.state_interval_ms = 10;
  }
  void TearDown() override {
    server_.reset();
    server_log_close();
  }
  void start() {
    server_ = std::make_unique<running_server_t>();
    ASSERT_EQ(0, server_->start(opts_));
  }
  prometheus_test::parsed_t metrics() { return prometheus_test::parse(read_file(opts_.metrics_file)); }
  double sample(const prometheus_test::parsed_t& p, const std::string& key) {
    auto it = p.samples.find(key);
    return it == p.samples.end() ? -1 : it->second;
  }

  TempDir tmp_{"bf-server"};
  std::string root_;
  server_options_t opts_;
  std::unique_ptr<running_server_t> server_;
};

TEST_F(WatchWriter, MetricsCountATransferAndRefusalsByReason) {
  cidr_t local;
  ASSERT_TRUE(parse_cidr("127.0.0.1", &local));
  opts_.allow.push_back(local);
  opts_.max_connections_per_address = 1;
  start();
  // The file is there from the start.
  ASSERT_TRUE(wait_for([&] { return access(opts_.metrics_file.c_str(), F_OK) == 0; }));

  // A reader that keeps reading while the server keeps replacing the file:
  // it must never see a partial one.
  std::atomic<bool> reading{true};
  std::atomic<int> reads{0}, bad{0};
  std::string bad_text;
  std::thread reader([&] {
    while (reading) {
      std::string text = read_file(opts_.metrics_file);
      if (!prometheus_test::parse(text).error.empty() ||
          text.find("blockferry_server_free_bytes ") == std::string::npos) {
        if (bad++ == 0) bad_text = text;
      }
      reads++;
    }
  });

  client_t agent;
  ASSERT_TRUE(agent.connect_to(server_->port));
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(agent.send_block(0, int64_t{i} << 20, pattern_block(1 << 20, static_cast<unsigned>(i))));
    reply_record r{};
    ASSERT_EQ(1, agent.read_ack(&r));
  }
  client_t second, stranger;
  ASSERT_TRUE(second.connect_to(server_->port));  // one connection per address only
  EXPECT_TRUE(second.closed_by_peer());
  ASSERT_TRUE(stranger.connect_to(server_->port, "127.0.0.2"));  // outside --allow
  EXPECT_TRUE(stranger.closed_by_peer());

  const std::string agent_label = "{agent=\"127.0.0.1\"}";
  prometheus_test::parsed_t p;
  EXPECT_TRUE(wait_for([&] {
    p = metrics();
    return sample(p, "blockferry_server_agent_acks_sent_total" + agent_label) == 3 &&
           sample(p, "blockferry_server_connections_refused_total{reason=\"address_not_allowed\"}") == 1 &&
           sample(p, "blockferry_server_connections_refused_total{reason=\"address_connection_limit\"}") == 1;
  })) << read_file(opts_.metrics_file);
  EXPECT_EQ(3, sample(p, "blockferry_server_agent_blocks_received_total" + agent_label));
  EXPECT_EQ(3 << 20, sample(p, "blockferry_server_agent_bytes_received_total" + agent_label));
  EXPECT_EQ(0, sample(p, "blockferry_server_connections_refused_total{reason=\"connection_limit\"}"));
  EXPECT_EQ(1, sample(p, "blockferry_server_connections_open"));
  EXPECT_GE(sample(p, "blockferry_server_sync_seconds_count"), 1);  // acknowledged, so synced
  EXPECT_GE(sample(p, "blockferry_server_sync_seconds_sum"), 0);
  EXPECT_GT(sample(p, "blockferry_server_free_bytes"), 0);

  reading = false;
  reader.join();
  EXPECT_EQ(0, bad.load()) << bad_text;
  EXPECT_GT(reads.load(), 0);

  server_->stop();
  EXPECT_EQ(0, server_->loop_close_rc);
  // The last version, written at the stop: nothing open, the final syncs in.
  p = metrics();
  ASSERT_EQ("", p.error);
  EXPECT_EQ(0, sample(p, "blockferry_server_connections_open"));
  EXPECT_EQ(3, sample(p, "blockferry_server_agent_blocks_received_total" + agent_label));
  EXPECT_NE(0, access((opts_.metrics_file + ".tmp").c_str(), F_OK));
  struct stat st;
  ASSERT_EQ(0, stat(opts_.metrics_file.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// A failed sync is counted, and no later sync of that agent is reported as
// its last: nothing of it counts as durable again.
TEST_F(WatchWriter, FailedSyncIsCountedAndNeverShownAsTheLastFsync) {
  storage_recorder_t rec;
  rec.fail_syncs_of("disk0.img", EIO);
  start();
  client_t c;
  ASSERT_TRUE(c.connect_to(server_->port));
  ASSERT_TRUE(c.send_block(0, 0, pattern_block(4096, 1)));
  EXPECT_TRUE(c.closed_by_peer());  // "sync failed": no acknowledgement
  rec.fail_syncs_of("", 0);          // later syncs would succeed
  server_->stop();
  EXPECT_EQ(0, server_->loop_close_rc);

  prometheus_test::parsed_t p = metrics();
  ASSERT_EQ("", p.error);
  EXPECT_GE(sample(p, "blockferry_server_sync_failures_total"), 1);
  EXPECT_EQ(0, sample(p, "blockferry_server_agent_acks_sent_total{agent=\"127.0.0.1\"}"));
  agent_state_read_t r = parse_agent_state(read_file(opts_.dir + "/127.0.0.1/state"));
  ASSERT_TRUE(r.has_last_sync && r.has_bytes);
  EXPECT_EQ(0, r.state.last_sync);
  EXPECT_EQ(4096u, r.state.bytes_received);
  EXPECT_FALSE(r.state.connected);
}

TEST_F(WatchWriter, SecondServerOnTheSameDirectoryIsRefused) {
  start();
  uv_loop_t loop;
  uv_loop_init(&loop);
  server_t* other = server_new();
  std::string error;
  server_options_t o = opts_;
  o.metrics_file.clear();
  o.listen = {{"127.0.0.1", 0}};
  EXPECT_EQ(-1, server_start(other, &loop, o, false, &error));
  EXPECT_NE(std::string::npos, error.find("another server (pid " + std::to_string(getpid()))) << error;
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_EQ(0, uv_loop_close(&loop));
  server_free(other);
}

}  // namespace
