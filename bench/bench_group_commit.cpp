// Group commit settings measured. First the cost of one fdatasync after
// writing 1 to 104 MiB into a fresh file (median of 5; 104 MiB is the most
// the agent has unacknowledged), which tells the fixed cost of a sync from
// its cost per byte. Then an in-process server on loopback receives
// a stream of 8 MiB blocks the way the agent sends them (ten connections, at
// most 13 blocks unacknowledged over all of them, a third each all-zero,
// text-like and incompressible) and acknowledges each once it is durable.
// For every --sync-interval-ms / --sync-batch-mb pair asked for, and for
// acknowledgements before the sync, prints MB/s from the first send to the
// last acknowledgement, syncs run and blocks per sync. The page cache is
// dropped (when running as root) and the machine left alone for a pause
// before each pass; each setting runs REPEAT times in turn, so compare
// figures of the same run only. Prints figures, asserts nothing.
//
// usage: bench_group_commit [blocks] [repeat] [interval_ms:batch_mib ...|unsafe ...]
//   default: 128 blocks (1 GiB), 2 repeats, 0:32 2:32 5:32 20:32 50:32 5:8 5:128 unsafe
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

using namespace server_test;

namespace {

constexpr int kBlock = 8 << 20;
constexpr int kConnections = 10;
constexpr int kWindow = 13;  // the agent sends while at most 12 are held

std::string make_block(int i) { return bench::mixed_block(i, kBlock); }

struct setting_t {
  std::string name;
  bool unsafe = false;
  int interval_ms = 0;
  int batch_mib = 0;
};

struct result_t {
  double mb_per_s = 0;
  std::string syncs, per_sync;
  int failures = 0;
};

std::string summary_field(const std::string& log, const std::string& key) {
  size_t at = log.rfind(" " + key + "=");
  if (at == std::string::npos) return "?";
  at += key.size() + 2;
  return log.substr(at, log.find_first_of(" \n", at) - at);
}

result_t run_pass(const setting_t& s, const std::vector<std::string>& frames) {
  std::string root = bench::make_temp_dir("bf-bench-commit");
  std::string log_path = root + "/server.log";
  server_log_open(log_path.c_str());
  server_options_t opts;
  opts.dir = root + "/images";
  opts.stats_every_blocks = 1000000;
  opts.unsafe_ack_before_sync = s.unsafe;
  if (!s.unsafe) {
    opts.sync_interval_ms = s.interval_ms;
    opts.sync_batch_bytes = int64_t{s.batch_mib} << 20;
  }
  result_t r;
  running_server_t server;
  if (server.start(opts) != 0) {
    r.failures = 1;
    return r;
  }

  std::mutex mu;
  std::condition_variable cv;
  int outstanding = 0;
  std::atomic<int> next{0}, acked{0}, failures{0};
  std::vector<client_t> clients(kConnections);
  for (auto& c : clients)
    if (!c.connect_to(server.port)) failures++;

  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  const int total = static_cast<int>(frames.size());
  for (int k = 0; k < kConnections; k++) {
    client_t* c = &clients[static_cast<size_t>(k)];
    threads.emplace_back([&, c] {  // sender
      for (;;) {
        {
          std::unique_lock<std::mutex> g(mu);
          cv.wait(g, [&] { return outstanding < kWindow || next >= total; });
          if (next >= total) return;
          outstanding++;
        }
        int i = next++;
        if (i >= total) return;
        if (!c->send_raw(frames[static_cast<size_t>(i)].data(), frames[static_cast<size_t>(i)].size())) failures++;
      }
    });
    threads.emplace_back([&, c] {  // reader
      reply_record rr{};
      while (acked < total && c->read_ack(&rr, 200) != 0) {
        if (rr.type != kReplyAck) continue;
        rr.type = -1;
        acked++;
        std::lock_guard<std::mutex> g(mu);
        outstanding--;
        cv.notify_all();
      }
    });
  }
  while (acked < total && failures == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  {
    std::lock_guard<std::mutex> g(mu);
    next = total;
  }
  cv.notify_all();
  for (auto& c : clients) shutdown(c.fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  server.stop();
  server_log_close();
  std::string log = read_file(log_path);
  r.mb_per_s = static_cast<double>(total) * kBlock / 1e6 / secs;
  r.syncs = summary_field(log, "syncs");
  r.per_sync = summary_field(log, "items_per_sync");
  r.failures = failures;
  if (system(("rm -rf '" + root + "'").c_str()) != 0) fprintf(stderr, "cannot remove %s\n", root.c_str());
  return r;
}

// Milliseconds of one fdatasync after writing `mib` MiB (0: one journal-sized
// record appended), median of `reps`.
double sync_ms(const std::string& dir, int mib, int reps) {
  std::vector<double> ms;
  std::string data = pattern_block(1 << 20, 5);
  for (int r = 0; r < reps; r++) {
    std::string path = dir + "/sync_probe";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    bool ok = true;
    if (mib == 0) ok = write(fd, "1700000000 0 0 100 1f2e3d4c5b6a7988\n", 36) == 36;
    for (int i = 0; i < mib && ok; i++) ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    auto t0 = std::chrono::steady_clock::now();
    ok = ok && fdatasync(fd) == 0;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    close(fd);
    unlink(path.c_str());
    if (!ok) return -1;
    usleep(300 * 1000);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = argc > 1 ? atoi(argv[1]) : 128;
  int repeat = argc > 2 ? atoi(argv[2]) : 2;
  std::vector<std::string> texts;
  for (int i = 3; i < argc; i++) texts.push_back(argv[i]);
  if (texts.empty()) texts = {"0:32", "2:32", "5:32", "20:32", "50:32", "5:8", "5:128", "unsafe"};
  if (blocks < 1 || repeat < 1) return 2;
  const int pause_s = getenv("PAUSE_S") ? atoi(getenv("PAUSE_S")) : 5;

  std::vector<setting_t> settings;
  for (auto& text : texts) {
    setting_t s;
    s.name = text;
    if (text == "unsafe") {
      s.unsafe = true;
    } else if (sscanf(text.c_str(), "%d:%d", &s.interval_ms, &s.batch_mib) != 2) {
      fprintf(stderr, "bad setting %s (want MS:MIB or unsafe)\n", text.c_str());
      return 2;
    }
    settings.push_back(s);
  }
  std::vector<std::string> frames;
  for (int i = 0; i < blocks; i++) {
    std::string b = make_block(i);
    encoded_block_t e{};
    if (block_message_build(0, static_cast<uint64_t>(i) * kBlock, b.data(), kBlock, &e) != 0) return 1;
    uint32_t be = htonl(static_cast<uint32_t>(e.msg_size));
    std::string f(reinterpret_cast<char*>(&be), 4);
    f.append(e.msg, static_cast<size_t>(e.msg_size));
    free(e.msg);
    frames.push_back(std::move(f));
  }

  {
    std::string dir = bench::make_temp_dir("bf-bench-sync");
    printf("fdatasync after writing N MiB (median of 5): ");
    for (int mib : {0, 1, 8, 16, 32, 64, 104}) {
      double ms = sync_ms(dir, mib, 5);
      if (mib == 0)
        printf("one record %.2f ms", ms);
      else
        printf(", %d MiB %.1f ms (%.0f MB/s)", mib, ms, mib * 1.048576 / (ms / 1000.0));
    }
    printf("\n");
    rmdir(dir.c_str());
  }
  printf("blocks=%d (%.0f MiB, 1/3 zero) connections=%d window=%d repeat=%d root=%s\n", blocks,
         blocks * 8.0, kConnections, kWindow, repeat, geteuid() == 0 ? "yes (page cache dropped)" : "no");
  std::vector<std::vector<result_t>> results(settings.size());
  for (int rep = 0; rep < repeat; rep++) {
    for (size_t k = 0; k < settings.size(); k++) {
      bench::drop_caches();
      sleep(static_cast<unsigned>(pause_s));
      results[k].push_back(run_pass(settings[k], frames));
      const result_t& r = results[k].back();
      fprintf(stderr, "pass %d %-8s %7.1f MB/s syncs=%s per_sync=%s failures=%d\n", rep + 1,
              settings[k].name.c_str(), r.mb_per_s, r.syncs.c_str(), r.per_sync.c_str(), r.failures);
    }
  }
  printf("%-10s %-28s %s\n", "setting", "MB/s (each pass)", "syncs, blocks per sync (last pass)");
  for (size_t k = 0; k < settings.size(); k++) {
    std::string rates;
    char b[32];
    for (auto& r : results[k]) {
      snprintf(b, sizeof b, "%.1f ", r.mb_per_s);
      rates += b;
    }
    const result_t& last = results[k].back();
    printf("%-10s %-28s %s, %s\n", settings[k].name.c_str(), rates.c_str(), last.syncs.c_str(),
           last.per_sync.c_str());
  }
  return 0;
}
