/*
 * Turns the server's command line into server_options_t. parse_server_options walks argv once and
 * looks each argument up in three kinds of table: options with byte sizes (parse_size, with
 * K/M/G/T suffixes), whole-number options with a range each, and options with one string value.
 * --allow and --listen add an entry each time they appear; any other option given twice keeps its
 * last value. The options given in MiB are parsed into locals and shifted into bytes after the
 * loop. Then the per-address share is capped by the budget, --dir is required and the metrics
 * file's directory is checked. The returned value is 1 when help or the version was printed, -1
 * with a message in `error`, or 0.
 */
#include "server/server_options.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <sys/stat.h>

#include "bf_version.h"
#include "server/metrics_file.h"
#include "util/numbers.h"

namespace {

// Several defaults come from shared constants turned into text here, so the help repeats their
// values rather than a second copy of them.
std::string usage_text() {
  const std::string interval = std::to_string(kSyncIntervalDefaultMs);
  const std::string batch = std::to_string(kSyncBatchDefaultMiB);
  return "usage: blockferry-server --dir DIR [options]\n"
         "       blockferry-server verify --dir DIR --agent ADDR --manifest FILE|- [--deep]\n"
         "                                [--repair-list OUT] [--fix-size]\n"
         "       blockferry-server status --dir DIR\n"
         "\n"
         "Receives blocks from blockferry agents and writes them into disk images:\n"
         "DIR/<agent address>/disk<N>.img, one file per device number, plus a\n"
         "journal binlog of every block applied. A block is acknowledged once its\n"
         "bytes and its journal record are on stable storage. Runs until SIGINT or\n"
         "SIGTERM, then makes every image durable and exits 0.\n"
         "\n"
         "options:\n"
         "  --dir DIR                where the agents' directories are created (required)\n"
         "  --listen ADDR:PORT       address to listen on; repeatable; IPv6 as [ADDR]:PORT;\n"
         "                           port 0 picks a free port (default: 0.0.0.0:3389 and [::]:3389)\n"
         "  --log-file PATH          append the log here instead of stderr\n"
         "  --binlog-interval-ms MS  how often each agent is told its binlog size (default 30000)\n"
         "  --stats-every N          log totals after every N blocks (default 1000)\n"
         "  --metrics-file PATH      write counters in the Prometheus text format to PATH\n"
         "                           (replaced whole, mode 0644; e.g. node exporter's\n"
         "                           text-file directory, PATH ending in .prom)\n"
         "  --state-interval-ms MS   how often the agents' state files (read by status) and\n"
         "                           the metrics file are brought up to date (default " +
         std::to_string(kStateIntervalDefaultMs) + ")\n"
         "  --max-connections N      connections beyond N are closed at once (default 1024)\n"
         "  --max-connections-per-address N\n"
         "                           connections from one address beyond N are closed at once\n"
         "                           (default " + std::to_string(kPerAddressConnectionsDefault) + ")\n"
         "  --allow CIDR             accept connections only from this network (10.0.0.0/8,\n"
         "                           fd00::/8, or one address); repeatable; default: any address\n"
         "  --max-image-size SIZE    refuse a block that would make an image larger than SIZE\n"
         "                           (default 64T; 0: no limit)\n"
         "  --agent-quota SIZE       refuse a block once an agent's images and journal occupy\n"
         "                           SIZE on disk, what they held at start included\n"
         "                           (default 64T; 0: no limit)\n"
         "  --min-free-space SIZE    refuse blocks with data while less than SIZE is free on\n"
         "                           the replicas' file system (default 1G; 0: no floor)\n"
         "  --max-devices N          device numbers 0 to N-1 are accepted per agent (default " +
         std::to_string(kMaxDevicesDefault) + ")\n"
         "  --open-images N          images one agent keeps open at once; the least recently\n"
         "                           used is synced and closed first (default " +
         std::to_string(kOpenImagesDefault) + ")\n"
         "  --frame-timeout-s S      close a connection whose frame is not complete S seconds\n"
         "                           after its length came (default " + std::to_string(kFrameTimeoutDefaultS) + ")\n"
         "  --idle-timeout-s S       close a connection that sent nothing for S seconds and is\n"
         "                           owed nothing (default " + std::to_string(kIdleTimeoutDefaultS) + ")\n"
         "  --reply-timeout-s S      close a connection whose peer takes none of its replies\n"
         "                           for S seconds (default " + std::to_string(kReplyTimeoutDefaultS) + ")\n"
         "  --memory-per-address-mb MB\n"
         "                           one address's share of --memory-budget-mb (default " +
         std::to_string(kMemoryPerAddressDefaultMiB) + ")\n"
         "  --journal-compact-size SIZE\n"
         "                           rewrite an agent's journal with the newest record of each\n"
         "                           position, less records newer ones cover whole, once it\n"
         "                           reaches SIZE and twice its size after the last rewrite\n"
         "                           (default 64M)\n"
         "  SIZE: bytes, or a number with K, M, G or T (powers of 1024)\n"
         "  --max-inflight N         messages of one connection in work before it stops\n"
         "                           being read (default 4)\n"
         "  --max-pending-replies N  acknowledgements of one connection waiting for their\n"
         "                           sync or not yet sent before it stops being read\n"
         "                           (default 256)\n"
         "  --memory-budget-mb MB    receive buffers and queued messages of all connections\n"
         "                           together (default 1024)\n"
         "  --sync-interval-ms MS    an agent's written blocks are made durable together by\n"
         "                           one fdatasync of their images and the journal, started\n"
         "                           at most MS after the first of them (default " + interval + ")\n"
         "  --sync-batch-mb MB       ... or once they hold MB MiB, whichever comes first\n"
         "                           (default " + batch + ")\n"
         "  --unsafe-ack-before-sync acknowledge blocks once written, before any sync. Off by\n"
         "                           default. UNSAFE: a crash of this machine loses\n"
         "                           acknowledged blocks, and the agent never sends them again\n"
         "  --help                   this text\n"
         "  --version                the version\n"
         "\n"
         "test options (fault injection, all off by default):\n"
         "  --fault-close-after N       close each connection after it delivered N messages\n"
         "  --fault-drop-ack-every N    never acknowledge every Nth block (the data is written)\n"
         "  --fault-ack-delay-ms D      send each acknowledgement D ms late\n"
         "  --fault-binlog-size BYTES   report this binlog size instead of the real one\n"
         "\n"
         "verify: checks an agent's images against the manifest its agent wrote (FILE,\n"
         "or standard input for -): JSON lines with the disks' sizes and the hash of every\n"
         "block acknowledged. Reads DIR/<ADDR>/binlog and DIR/<ADDR>/disk<N>.img.\n"
         "  --deep              also read every block back from its image and hash it\n"
         "  --repair-list OUT   write the positions that failed to OUT, one JSON block line\n"
         "                      each (the agent's `forget OUT` makes its next run resend them)\n"
         "  --fix-size          truncate an image longer than its disk to the disk's size\n"
         "Exit status: 0 everything matches, 1 something does not, 2 bad command line,\n"
         "3 the manifest, the journal or an image cannot be read (or OUT not written).\n"
         "\n"
         "status: one line per agent directory in DIR: disks, bytes received, the last\n"
         "block and the last sync (UTC), whether a running server holds a connection from\n"
         "it, and the journal's size; from the files the server keeps, so it works\n"
         "whether the server runs or not. A value that cannot be read shows as ?.\n"
         "Exit status: 0 printed, 2 bad command line, 3 DIR cannot be read.\n";
}

// The metrics file is replaced through a file beside it: its directory must
// exist now, not only at the first write seconds later.
int check_metrics_path(const std::string& path, std::string* error) {
  // An empty path means no metrics file was asked for, and it passes.
  if (path.empty()) return 0;
  // A trailing slash is refused here, before the directory part is taken, so "out/" is reported as
  // naming a directory.
  if (path.back() == '/') {
    *error = "--metrics-file " + path + " names a directory, not a file";
    return -1;
  }
  // stat follows symbolic links, so a link to a directory is accepted. Anything that exists but is
  // not a directory fails like a missing one.
  const std::string dir = metrics_file_dir(path);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "--metrics-file " + path + ": directory " + dir + " does not exist";
    return -1;
  }
  return 0;
}

}  // namespace

// The text is built on the first call only. The returned pointer stays valid for the rest of the
// program because it points into a static string.
const char* server_usage() {
  static const std::string text = usage_text();
  return text.c_str();
}

// The suffix is matched in either case and means a power of 1024: "64T" gives digits "64" and
// shift 40, and 64 must not exceed INT64_MAX >> 40 (8388607), so 64 << 40 cannot overflow. "0" is
// accepted. "K" alone, "1.5G", "-1" and "10KB" are refused, by the empty or non-digit check.
bool parse_size(const std::string& text, int64_t* bytes) {
  if (text.empty()) return false;
  std::string digits = text;
  int shift = 0;
  switch (text.back()) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: break;
  }
  if (shift != 0) digits.pop_back();
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  int64_t v;
  if (!parse_int64_in(digits.c_str(), 0, INT64_MAX >> shift, &v)) return false;
  *bytes = v << shift;
  return true;
}

int parse_listen_addr(const std::string& text, listen_addr_t* out) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // Refuses a missing ']' and a ']' not directly followed by ':', so "[::1]" and "[::1]80" are
    // both rejected.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return -1;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    unsigned char probe[16];
    if (inet_pton(AF_INET6, host.c_str(), probe) != 1) return -1;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return -1;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    unsigned char probe[4];
    if (inet_pton(AF_INET, host.c_str(), probe) != 1) return -1;
  }
  int64_t p;
  if (!parse_int64_in(port.c_str(), 0, 65535, &p)) return -1;
  out->host = host;
  out->port = static_cast<int>(p);
  return 0;
}

// `opts` must arrive already holding the defaults. The MiB options start from its current values,
// shifted down, so an option that is not given keeps its default. They only go back into bytes
// after the loop.
int parse_server_options(int argc, char** argv, server_options_t* opts, std::string* error) {
  // In each entry exactly one of wide and narrow is set. wide receives the full 64-bit value;
  // narrow is written through a cast to int, which keeps every value because every narrow range
  // ends at or below 1000000000.
  struct int_option_t {
    const char* name;
    int64_t lo, hi;
    int64_t* wide;
    int* narrow;
  };
  int64_t budget_mb = opts->memory_budget >> 20;
  int64_t batch_mb = opts->sync_batch_bytes >> 20;
  int64_t share_mb = opts->memory_per_address >> 20;
  const struct {
    const char* name;
    int64_t* bytes;
  } sizes[] = {
      {"--max-image-size", &opts->max_image_size},
      {"--agent-quota", &opts->agent_quota},
      {"--min-free-space", &opts->min_free_space},
      {"--journal-compact-size", &opts->journal_compact_size},
  };
  // lo and hi are the inclusive bounds checked before anything is stored. For example,
  // --memory-budget-mb takes 64 to 1 << 20, which is at most 1 TiB once shifted.
  const int_option_t ints[] = {
      {"--max-connections-per-address", 1, 1000000, nullptr, &opts->max_connections_per_address},
      {"--max-devices", 1, 4096, nullptr, &opts->max_devices},
      {"--open-images", 1, 4096, nullptr, &opts->open_images},
      {"--frame-timeout-s", 1, 86400, nullptr, &opts->frame_timeout_s},
      {"--idle-timeout-s", 1, 86400 * 30, nullptr, &opts->idle_timeout_s},
      {"--reply-timeout-s", 1, 86400, nullptr, &opts->reply_timeout_s},
      {"--memory-per-address-mb", 16, 1 << 20, &share_mb, nullptr},
      {"--binlog-interval-ms", 1, 86400000, nullptr, &opts->binlog_interval_ms},
      {"--stats-every", 1, 1000000000, nullptr, &opts->stats_every_blocks},
      {"--state-interval-ms", 10, 3600000, nullptr, &opts->state_interval_ms},
      {"--max-connections", 1, 1000000, nullptr, &opts->max_connections},
      {"--max-inflight", 1, 1024, nullptr, &opts->max_inflight},
      {"--max-pending-replies", 1, 1000000, nullptr, &opts->max_pending_replies},
      {"--memory-budget-mb", 64, 1 << 20, &budget_mb, nullptr},
      {"--sync-interval-ms", 0, 60000, nullptr, &opts->sync_interval_ms},
      {"--sync-batch-mb", 1, 1 << 20, &batch_mb, nullptr},
      {"--fault-close-after", 1, 1000000000, nullptr, &opts->fault.close_after_messages},
      {"--fault-drop-ack-every", 1, 1000000000, nullptr, &opts->fault.drop_ack_every},
      {"--fault-ack-delay-ms", 0, 3600000, nullptr, &opts->fault.ack_delay_ms},
      {"--fault-binlog-size", 0, INT64_MAX, &opts->fault.binlog_size, nullptr},
  };

  // Each option that takes a value consumes the next argument by advancing i, so the value itself
  // is never read as an option.
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // The 1 tells the caller that text was printed and nothing should run, as distinct from an
    // error (-1) or a parsed command line (0).
    if (arg == "--help" || arg == "-h") {
      fputs(server_usage(), stdout);
      return 1;
    }
    if (arg == "--version") {
      printf("blockferry-server %s\n", BF_VERSION);
      return 1;
    }
    if (arg == "--unsafe-ack-before-sync") {
      opts->unsafe_ack_before_sync = true;
      continue;
    }
    // value is the next argument, or null when the option is the last one on the line.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool sized = false;
    for (const auto& o : sizes) {
      if (arg != o.name) continue;
      sized = true;
      // A missing value and a malformed one give the same message.
      if (value == nullptr || !parse_size(value, o.bytes)) {
        *error = arg + " needs a size: bytes, or a number with K, M, G or T";
        return -1;
      }
      i++;
    }
    if (sized) continue;
    if (arg == "--allow") {
      cidr_t c;
      if (value == nullptr || !parse_cidr(value, &c)) {
        *error = std::string("bad --allow network '") + (value ? value : "") +
                 "' (want ADDR/BITS with the host bits zero, or one address)";
        return -1;
      }
      opts->allow.push_back(c);
      i++;
      continue;
    }
    // These four need a non-empty value. --listen is also parsed here, and every valid --listen
    // adds one address.
    if (arg == "--dir" || arg == "--listen" || arg == "--log-file" || arg == "--metrics-file") {
      if (value == nullptr || *value == '\0') {
        *error = arg + " needs a value";
        return -1;
      }
      i++;
      if (arg == "--dir") {
        opts->dir = value;
      } else if (arg == "--log-file") {
        opts->log_file = value;
      } else if (arg == "--metrics-file") {
        opts->metrics_file = value;
      } else {
        listen_addr_t a;
        if (parse_listen_addr(value, &a) != 0) {
          *error = std::string("bad --listen address '") + value + "' (want ADDR:PORT or [ADDR]:PORT)";
          return -1;
        }
        opts->listen.push_back(a);
      }
      continue;
    }
    // Names in the table are distinct, so at most one entry matches.
    const int_option_t* match = nullptr;
    for (const auto& o : ints)
      if (arg == o.name) match = &o;
    if (match == nullptr) {
      *error = "unknown option '" + arg + "' (see --help)";
      return -1;
    }
    int64_t v;
    // When the value is refused, the message gives that option's range from the table, e.g.
    // "--max-inflight needs a whole number from 1 to 1024".
    if (!parse_int64_in(value, match->lo, match->hi, &v)) {
      *error = arg + " needs a whole number from " + std::to_string(match->lo) + " to " +
               std::to_string(match->hi);
      return -1;
    }
    i++;
    if (match->wide) *match->wide = v;
    if (match->narrow) *match->narrow = static_cast<int>(v);
  }
  // The shifts back to bytes: a budget of 1024 MiB becomes 1 << 30. A value that was not given
  // makes a round trip through >> 20 and << 20, which drops any part below a whole MiB.
  opts->memory_budget = budget_mb << 20;
  opts->sync_batch_bytes = batch_mb << 20;
  opts->memory_per_address = share_mb << 20;
  // The share is never more than the whole budget: --memory-budget-mb 64 with
  // --memory-per-address-mb 128 leaves the share at 64 MiB.
  if (opts->memory_per_address > opts->memory_budget) opts->memory_per_address = opts->memory_budget;
  // This is checked after the loop, so --help and --version work without --dir.
  if (opts->dir.empty()) {
    *error = "--dir DIR is required (see --help)";
    return -1;
  }
  // The metrics path is checked last, once every other option has parsed, and its error becomes
  // the result.
  return check_metrics_path(opts->metrics_file, error);
}
