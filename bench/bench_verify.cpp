// Time of `blockferry-server verify`, fast (binlog only) and deep (every block
// hashed from its image), on a generated agent directory: one image of SIZE
// GiB in 8 MiB blocks of which DATA percent hold bytes and the rest are holes,
// a binlog that journals every block RUNS times (older runs with other
// hashes, as repeated replications leave it) and a manifest of every block.
// The page cache is dropped (as root) before each timed pass. Prints figures,
// asserts nothing.
//
// usage: bench_verify [SIZE_GIB DATA_PERCENT RUNS]...   (default: 1 25 16  4 25 16  8 25 16  8 100 16  8 25 256  8 25 4096  1024 0 4)
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_support.h"
#include "server/verify_command.h"

using namespace server_test;

namespace {

constexpr int64_t kBlock = 8 << 20;

struct layout_t {
  int size_gib, data_percent, runs;
};

// Writes DIR/10.0.0.5/{disk0.img,binlog} and DIR/manifest. Returns binlog bytes.
int64_t generate(const std::string& dir, const layout_t& l) {
  const std::string agent = dir + "/10.0.0.5";
  mkdir(agent.c_str(), 0755);
  const int64_t blocks = int64_t{l.size_gib} * 1024 / 8;
  std::string data = pattern_block(kBlock, 11);
  std::string zeros(kBlock, '\0');
  const uint64_t zero_hash = XXH64(zeros.data(), zeros.size(), 0);
  int img = open((agent + "/disk0.img").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (img < 0 || ftruncate(img, blocks * kBlock) != 0) return -1;
  FILE* journal = fopen((agent + "/binlog").c_str(), "w");
  FILE* manifest = fopen((dir + "/manifest").c_str(), "w");
  fprintf(manifest, "{\"type\":\"manifest\",\"version\":1}\n");
  fprintf(manifest, "{\"type\":\"disk\",\"devno\":0,\"path\":\"/dev/sda\",\"size\":%" PRId64 "}\n", blocks * kBlock);
  std::vector<uint64_t> hashes(static_cast<size_t>(blocks));
  for (int64_t b = 0; b < blocks; b++) {
    bool has_data = b % 100 < l.data_percent;
    if (has_data) {
      memcpy(&data[0], &b, sizeof b);  // every block differs
      if (pwrite(img, data.data(), kBlock, b * kBlock) != kBlock) return -1;
      hashes[static_cast<size_t>(b)] = XXH64(data.data(), data.size(), 0);
    } else {
      hashes[static_cast<size_t>(b)] = zero_hash;
    }
  }
  // Older runs first, then the run the manifest describes.
  for (int run = 0; run < l.runs; run++)
    for (int64_t b = 0; b < blocks; b++)
      fprintf(journal, "%d 0 %" PRId64 " %" PRId64 " %016" PRIx64 "\n", 1700000000 + run, b * kBlock, kBlock,
              run + 1 == l.runs ? hashes[static_cast<size_t>(b)] : static_cast<uint64_t>(run * 7919 + b));
  for (int64_t b = 0; b < blocks; b++)
    fprintf(manifest,
            "{\"type\":\"block\",\"devno\":0,\"offset\":%" PRId64 ",\"length\":%" PRId64
            ",\"xxh64\":\"%016" PRIx64 "\",\"id\":%" PRId64 ",\"server\":\"10.0.0.2\"}\n",
            b * kBlock, kBlock, hashes[static_cast<size_t>(b)], b + 1);
  fclose(manifest);
  long size = ftell(journal);
  fclose(journal);
  fsync(img);
  close(img);
  return size;
}

std::string mb(int64_t bytes) {
  char b[32];
  snprintf(b, sizeof b, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return b;
}

double time_verify(const std::string& dir, bool deep, int* status) {
  bench::drop_caches();
  sleep(2);
  std::string manifest = dir + "/manifest";
  std::string root = dir;
  std::vector<std::string> args = {"verify", "--dir", root, "--agent", "10.0.0.5", "--manifest", manifest};
  if (deep) args.push_back("--deep");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  FILE* devnull = fopen("/dev/null", "w");
  auto t0 = std::chrono::steady_clock::now();
  *status = verify_main(static_cast<int>(argv.size()), argv.data(), devnull, stderr);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fclose(devnull);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<layout_t> layouts;
  for (int i = 1; i + 2 < argc; i += 3) layouts.push_back({atoi(argv[i]), atoi(argv[i + 1]), atoi(argv[i + 2])});
  if (layouts.empty()) layouts = {{1, 25, 16}, {4, 25, 16}, {8, 25, 16}, {8, 100, 16}, {8, 25, 256}, {8, 25, 4096}, {1024, 0, 4}};
  printf("%-9s %-6s %-14s %-10s %-9s %-10s %-10s %s\n", "image", "data", "binlog", "records", "blocks",
         "fast s", "deep s", "status");
  for (const layout_t& l : layouts) {
    std::string dir = bench::make_temp_dir("bf-bench-verify");
    int64_t journal_bytes = generate(dir, l);
    if (journal_bytes < 0) {
      fprintf(stderr, "cannot generate %d GiB in %s\n", l.size_gib, dir.c_str());
      return 1;
    }
    int fast_status, deep_status;
    double fast = time_verify(dir, false, &fast_status);
    double deep = time_verify(dir, true, &deep_status);
    int64_t blocks = int64_t{l.size_gib} * 128;
    printf("%-9s %-6s %-14s %-10" PRId64 " %-9" PRId64 " %-10.2f %-10.2f %d/%d\n",
           (std::to_string(l.size_gib) + " GiB").c_str(), (std::to_string(l.data_percent) + "%").c_str(),
           mb(journal_bytes).c_str(), blocks * l.runs, blocks, fast, deep,
           fast_status, deep_status);
    fflush(stdout);
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
  return 0;
}
