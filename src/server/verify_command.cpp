/*
 * Runs the verify command: parses the options and reads the manifest from a file or standard
 * input. It then opens DIR and the agent's directory with the server's checks and reads the
 * agent's journal into an index. verify_agent and unlisted_images then run, and the results are
 * printed as one line per disk, its first failures, the unlisted images and a total. Header lines
 * go out before any image is read, so on later failures out is flushed before the error. The
 * repair list is written only after the report.
 */
#include "server/verify_command.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <inttypes.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "server/agent_store.h"
#include "server/journal_index.h"
#include "server/manifest.h"
#include "server/private_files.h"
#include "server/verify.h"

namespace {

struct command_t {
  std::string dir, agent, manifest, repair_list;
  bool deep = false;
  bool fix_size = false;
};

const char kUsage[] =
    "usage: blockferry-server verify --dir DIR --agent ADDR --manifest FILE|- [--deep]\n"
    "                                [--repair-list OUT] [--fix-size]\n";

// Returns 0, or -1 with `error`.
int parse(int argc, char** argv, command_t* c, std::string* error) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--deep") {
      c->deep = true;
    } else if (arg == "--fix-size") {
      c->fix_size = true;
    } else if (arg == "--dir" || arg == "--agent" || arg == "--manifest" || arg == "--repair-list") {
      // The next argument is taken as it stands, so "--dir --deep" sets DIR to "--deep"; a
      // repeated option keeps its last value.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = arg + " needs a value";
        return -1;
      }
      std::string* field = arg == "--dir" ? &c->dir : arg == "--agent" ? &c->agent
                         : arg == "--manifest" ? &c->manifest : &c->repair_list;
      *field = argv[++i];
    } else {
      *error = "unknown option '" + arg + "'";
      return -1;
    }
  }
  if (c->dir.empty() || c->agent.empty() || c->manifest.empty()) {
    *error = "--dir, --agent and --manifest are required";
    return -1;
  }
  return 0;
}

// Control characters of a device path (it comes from the manifest) are not
// printed as they are.
std::string printable(const std::string& s) {
  std::string out;
  // Bytes below 0x20 and DEL become '?'; bytes from 0x80 up stay, so UTF-8 paths print unchanged.
  // A tab between a and b prints as a?b.
  for (unsigned char c : s) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  return out;
}

std::string size_text(const disk_result_t& r) {
  // Unknown size is tested first, so an offline disk reads skipped_offline even without an image.
  // image_size is the size as found, so a 1000-byte disk whose 1200-byte image --fix-size cut
  // reads longer_by=200,truncated.
  if (!r.disk.size_known()) return "skipped_offline";
  if (!r.image_exists) return "image_missing";
  if (r.image_size == r.disk.size) return "ok";
  if (r.image_size > r.disk.size)
    return "longer_by=" + std::to_string(r.image_size - r.disk.size) + (r.truncated ? ",truncated" : "");
  return "shorter_by=" + std::to_string(r.disk.size - r.image_size);
}

// Reads the journal of the agent's directory `dir_fd` (-1: there is none).
int read_journal(int dir_fd, uid_t owner, const std::string& path, journal_index_t* j,
                 std::string* error) {
  if (dir_fd < 0) return 0;
  bool created;
  std::string why;
  int fd = private_file_at(dir_fd, kBinlogName, O_RDONLY, false, owner, &created, &why);
  if (fd < 0) {
    if (errno == ENOENT) return 0;  // nothing was ever applied: every block is missing
    *error = "cannot open " + path.substr(0, path.size() - strlen(kBinlogName)) + why;
    return -1;
  }
  int rc = journal_index_read(fd, j, error);
  if (rc != 0) *error = path + ": " + *error;
  close(fd);
  return rc;
}

// Opens DIR and the agent's directory in it as the server does: DIR must
// not be writable by group or others, the agent's directory must be a plain
// directory of DIR's owner, reached without a symbolic link. `*dir_fd` is -1
// when the agent has no directory. Returns 0, or -1 with `error`.
int open_agent_dir(const std::string& root, const std::string& agent, int* dir_fd, uid_t* owner,
                   std::string* error) {
  int rfd = open_root_dir(root, false, static_cast<uid_t>(-1), error);
  if (rfd < 0) return -1;
  // Images and the journal must belong to DIR's owner; 0 when fstat fails.
  struct stat st;
  *owner = fstat(rfd, &st) == 0 ? st.st_uid : 0;
  bool created;
  std::string why;
  *dir_fd = private_dir_at(rfd, agent_dir_name(agent), false, *owner, &created, &why);
  // errno is saved before close can change it; ENOENT means the agent has no directory, which is
  // not an error.
  int err = errno;
  close(rfd);
  if (*dir_fd < 0 && err != ENOENT) {
    *error = "cannot open " + root + "/" + why;
    return -1;
  }
  return 0;
}

int write_repair_list(const std::string& path, const std::vector<disk_result_t>& disks,
                      std::string* error) {
  // An existing list is replaced, and with no failures the file is left empty. A failure to open
  // or write leaves the stream failed, which the test after close catches.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const disk_result_t& d : disks)
    for (const block_result_t& b : d.failures)
      f << manifest_block_line(b.block.devno, b.block.offset, b.block.length);
  f.close();
  if (!f) {
    *error = "cannot write the repair list " + path + ": " + strerror(errno);
    return -1;
  }
  return 0;
}

// " unlisted_images=N" when there are any; the total line of a directory
// without them stays as it always was.
std::string unlisted_total(const std::vector<unlisted_image_t>& unlisted) {
  return unlisted.empty() ? "" : " unlisted_images=" + std::to_string(unlisted.size());
}

void print_report(FILE* out, const std::vector<disk_result_t>& disks,
                  const std::vector<unlisted_image_t>& unlisted) {
  uint64_t blocks = 0, verified = 0, missing = 0, mismatched = 0, unverifiable = 0, sizes = 0;
  for (const disk_result_t& d : disks) {
    fprintf(out,
            "disk devno=%d path=%s size=%" PRId64 " image_size=%" PRId64 " blocks=%" PRIu64
            " verified=%" PRIu64 " missing=%" PRIu64 " mismatched=%" PRIu64
            " not_verifiable=%" PRIu64 " size_check=%s\n",
            d.disk.devno, printable(d.disk.path).c_str(), d.disk.size, d.image_size, d.blocks,
            d.verified, d.missing, d.mismatched, d.not_verifiable, size_text(d).c_str());
    int listed = 0;
    for (const block_result_t& b : d.failures) {
      // With K = kVerifyListedFailures and K + 3 failures, K lines print and the next failure
      // prints "... 3 more" instead.
      if (listed++ == kVerifyListedFailures) {
        fprintf(out, "  ... %zu more\n", d.failures.size() - kVerifyListedFailures);
        break;
      }
      // failures hold only missing and mismatched blocks, so the two words cover every verdict
      // found there.
      fprintf(out, "  %s devno=%d offset=%" PRId64 " length=%" PRId64 " id=%" PRId64 ": %s\n",
              b.verdict == kMissing ? "missing" : "mismatched", b.block.devno, b.block.offset,
              b.block.length, b.block.id, b.why.c_str());
    }
    blocks += d.blocks;
    verified += d.verified;
    missing += d.missing;
    mismatched += d.mismatched;
    unverifiable += d.not_verifiable;
    // Counts disks, not bytes: size_differs adds 0 or 1.
    sizes += d.size_differs();
  }
  for (const unlisted_image_t& u : unlisted)
    fprintf(out, "unlisted image=%s size=%" PRId64 ": no disk of the manifest has devno=%d; kept\n",
            u.name.c_str(), u.size, u.devno);
  // not_verifiable blocks do not prevent a match.
  bool ok = missing == 0 && mismatched == 0 && sizes == 0 && unlisted.empty();
  fprintf(out,
          "total disks=%zu blocks=%" PRIu64 " verified=%" PRIu64 " missing=%" PRIu64
          " mismatched=%" PRIu64 " not_verifiable=%" PRIu64 " size_differences=%" PRIu64 "%s"
          " result=%s\n",
          disks.size(), blocks, verified, missing, mismatched, unverifiable, sizes,
          unlisted_total(unlisted).c_str(), ok ? "match" : "differ");
}

}  // namespace

int verify_main(int argc, char** argv, FILE* out, FILE* err) {
  command_t c;
  std::string error;
  // Only as the sole argument, printed to out with the success status; anywhere else "--help" is
  // an unknown option.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, out);
    return kVerifyMatches;
  }
  if (parse(argc, argv, &c, &error) != 0) {
    fprintf(err, "blockferry-server verify: %s\n%s", error.c_str(), kUsage);
    return kVerifyUsage;
  }
  const std::string agent_dir = c.dir + "/" + agent_dir_name(c.agent);

  manifest_t m;
  int rc;
  if (c.manifest == "-") {
    rc = read_manifest(std::cin, &m, &error);
  } else {
    std::ifstream f(c.manifest, std::ios::binary);
    if (!f) {
      fprintf(err, "blockferry-server verify: cannot open the manifest %s: %s\n", c.manifest.c_str(),
              strerror(errno));
      return kVerifyUnreadable;
    }
    rc = read_manifest(f, &m, &error);
  }
  if (rc != 0) {
    fprintf(err, "blockferry-server verify: manifest %s: %s\n", c.manifest.c_str(), error.c_str());
    return kVerifyUnreadable;
  }

  int dir_fd;
  uid_t owner;
  if (open_agent_dir(c.dir, c.agent, &dir_fd, &owner, &error) != 0) {
    fprintf(err, "blockferry-server verify: %s\n", error.c_str());
    return kVerifyUnreadable;
  }
  struct closer_t {
    int fd;
    ~closer_t() {
      if (fd >= 0) close(fd);
    }
  } dir_closer{dir_fd};
  journal_index_t j;
  const std::string journal = agent_dir + "/" + kBinlogName;
  if (read_journal(dir_fd, owner, journal, &j, &error) != 0) {
    fprintf(err, "blockferry-server verify: %s\n", error.c_str());
    return kVerifyUnreadable;
  }

  fprintf(out, "verify agent=%s dir=%s mode=%s manifest_disks=%zu manifest_blocks=%zu\n",
          c.agent.c_str(), agent_dir.c_str(), c.deep ? "deep" : "journal", m.disks.size(),
          m.blocks.size());
  // positions adds up the sizes of every value in j.positions, not the number of entries.
  fprintf(out, "journal records=%" PRIu64 " positions=%zu unparsable=%" PRIu64, j.records,
          [&] { size_t n = 0; for (auto& kv : j.positions) n += kv.second.size(); return n; }(),
          j.unparsable);
  if (j.unparsable > 0) fprintf(out, " first_unparsable_line=%" PRIu64, j.first_unparsable);
  fputc('\n', out);

  verify_options_t opts;
  opts.agent_dir = agent_dir;
  opts.dir_fd = dir_fd;
  opts.dir_missing = dir_fd < 0;
  opts.deep = c.deep;
  opts.fix_size = c.fix_size;
  std::vector<disk_result_t> disks;
  if (verify_agent(m, j, opts, &disks, &error) != 0) {
    // Header lines already in out are flushed first, so they come before the error when both
    // streams go to one place.
    fflush(out);
    fprintf(err, "blockferry-server verify: %s\n", error.c_str());
    return kVerifyUnreadable;
  }
  std::vector<unlisted_image_t> unlisted;
  if (unlisted_images(dir_fd, m, &unlisted, &error) != 0) {
    fflush(out);
    fprintf(err, "blockferry-server verify: %s: %s\n", agent_dir.c_str(), error.c_str());
    return kVerifyUnreadable;
  }
  print_report(out, disks, unlisted);
  // A failed repair list returns kVerifyUnreadable though the report was already printed.
  fflush(out);
  if (!c.repair_list.empty() && write_repair_list(c.repair_list, disks, &error) != 0) {
    fprintf(err, "blockferry-server verify: %s\n", error.c_str());
    return kVerifyUnreadable;
  }
  // The same rule as result= in the total, so not_verifiable blocks alone still give
  // kVerifyMatches.
  for (const disk_result_t& d : disks)
    if (d.missing > 0 || d.mismatched > 0 || d.size_differs()) return kVerifyDiffers;
  return unlisted.empty() ? kVerifyMatches : kVerifyDiffers;
}
