// The real `blockferry-server verify` executable on a directory the server
// wrote over loopback: a manifest of what was acknowledged matches; spoiled
// images, manifests and command lines give the documented statuses, report
// lines and repair list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xxhash.h>

#include <cinttypes>
#include <functional>
#include <string>
#include <vector>

#include "support/server_test_client.h"
#include "support/temp_dir.h"

using namespace server_test;

namespace {

// 1024 bytes; the sent blocks are sized in KiB.
const int kKiB = 1024;

// One block as sent, kept so the manifest lines can be built from the same bytes and hash.
struct sent_t {
  int devno;
  int64_t offset;
  std::string bytes;
};

// Runs a shell command line; returns its exit status and its standard output.
int run(const std::string& cmd, std::string* out) {
  out->clear();
  // Standard error is merged into the captured text, so error messages are matched in out.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = pclose(p);
  // -1 when popen failed or the command did not exit normally, for example when it was killed by a
  // signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void replace_all(std::string* s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

class VerifyCommand : public ::testing::Test {
 public:  // the cases' spoilers reach in
  // Replicates two disks over loopback with the real server into a fresh
  // directory, then writes the manifest the agent would: one line per
  // acknowledged block.
  void replicate() {
    // one fresh directory per replication: a case spoils its own copy
    root_ = tmp_.path() + "/run" + std::to_string(++runs_);
    ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
    // Each replication logs into its own root and closes the log before returning.
    ASSERT_EQ(0, server_log_open((root_ + "/server.log").c_str()));
    server_options_t opts;
    opts.dir = root_ + "/images";
    running_server_t server;
    ASSERT_EQ(0, server.start(opts));
    client_t c;
    ASSERT_TRUE(c.connect_to(server.port));
    // Disk 0 gets 65536 bytes of pattern, 65536 zeros and a 10240-byte tail, 141312 in all; disk 1
    // gets 32768. These match the sizes in the manifest.
    sent_ = {
        {0, 0, pattern_block(64 * kKiB, 1)},
        {0, 64 * kKiB, std::string(64 * kKiB, '\0')},  // a hole
        {0, 128 * kKiB, pattern_block(10 * kKiB, 2)},  // a short last block
        {1, 0, pattern_block(32 * kKiB, 3)},
    };
    // All four blocks are sent before any acknowledgement is read, then exactly four are read.
    for (auto& s : sent_) ASSERT_TRUE(c.send_block(s.devno, static_cast<uint64_t>(s.offset), s.bytes));
    for (size_t i = 0; i < sent_.size(); i++) {
      reply_record r{};
      ASSERT_EQ(1, c.read_ack(&r));
    }
    c.close_now();
    // The server is stopped before the manifest is written, so verify later reads files no server
    // is changing.
    server.stop();
    ASSERT_EQ(0, server.exit_status);
    server_log_close();

    manifest_ = root_ + "/manifest.jsonl";
    // Header, two disk lines, then one block line per sent block with ids 100 to 103, so disk 1's
    // block is id 103: seven lines in all.
    std::string m = "{\"type\":\"manifest\",\"version\":1}\n"
                    "{\"type\":\"disk\",\"devno\":0,\"path\":\"/dev/sda\",\"size\":141312}\n"
                    "{\"type\":\"disk\",\"devno\":1,\"path\":\"/dev/sdb\",\"size\":32768}\n";
    int id = 100;
    for (auto& s : sent_) {
      char line[256];
      snprintf(line, sizeof line,
               "{\"type\":\"block\",\"devno\":%d,\"offset\":%" PRId64 ",\"length\":%zu,"
               "\"xxh64\":\"%016" PRIx64 "\",\"id\":%d,\"server\":\"127.0.0.1\"}\n",
               s.devno, s.offset, s.bytes.size(), XXH64(s.bytes.data(), s.bytes.size(), 0), id++);
      m += line;
    }
    std::ofstream(manifest_) << m;
  }

  // No-op without a replica; clearing root_ keeps TearDown from removing a directory twice.
  void remove() {
    if (root_.empty()) return;
    std::filesystem::remove_all(root_);
    root_.clear();
  }
  void TearDown() override { remove(); }

  std::string verify(const std::string& args) {
    // BF_SERVER_UNDER_TEST runs verify of another build.
    const char* exe = getenv("BF_SERVER_UNDER_TEST") ? getenv("BF_SERVER_UNDER_TEST") : BF_SERVER_EXE;
    return std::string(exe) + " verify --dir " + root_ + "/images --agent 127.0.0.1 " + args;
  }
  std::string image(int devno) { return root_ + "/images/127.0.0.1/disk" + std::to_string(devno) + ".img"; }

  TempDir tmp_{"bf-server"};
  int runs_ = 0;
  std::string root_, manifest_;
  std::vector<sent_t> sent_;
};

TEST_F(VerifyCommand, ReplicaWrittenOverLoopbackMatchesItsManifest) {
  replicate();
  for (const char* mode : {"", "--deep "}) {
    SCOPED_TRACE(mode);
    std::string out;
    // Both fast and deep must exit 0 and create an empty repair list.
    ASSERT_EQ(0, run(verify(std::string(mode) + "--manifest " + manifest_ + " --repair-list " + root_ + "/repair"), &out)) << out;
    // Four blocks were acknowledged, each at its own position, so records=4 and positions=4.
    EXPECT_NE(std::string::npos, out.find("journal records=4 positions=4 unparsable=0\n")) << out;
    EXPECT_NE(std::string::npos,
              out.find("disk devno=0 path=/dev/sda size=141312 image_size=141312 blocks=3 verified=3 "
                       "missing=0 mismatched=0 not_verifiable=0 size_check=ok\n"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("total disks=2 blocks=4 verified=4 missing=0 mismatched=0 not_verifiable=0 "
                       "size_differences=0 result=match\n"))
        << out;
    EXPECT_EQ("", read_file(root_ + "/repair"));
  }
  // The manifest may come on standard input.
  std::string out;
  // "-" reads the manifest from standard input, here redirected from the file.
  EXPECT_EQ(0, run(verify("--manifest - < " + manifest_), &out)) << out;
}

// Status 0 is a match, 1 is found differences, 2 comes with command-line errors, and 3 with a
// manifest, image, journal, directory or repair list that cannot be used.
TEST_F(VerifyCommand, StatusesAndRepairList) {
  struct {
    const char* name;
    std::string args;
    std::function<void(VerifyCommand*)> spoil;
    int status;
    const char* output;       // a line (part) the output must hold
    std::string repair_list;  // expected, when --repair-list is given
  } cases[] = {
      {"one byte flipped, fast", "--manifest @M --repair-list @R",
       [](VerifyCommand* t) { std::fstream f(t->image(1), std::ios::in | std::ios::out | std::ios::binary); f.seekp(100); f.put('!'); },
       0, "result=match", ""},
      {"one byte flipped, deep", "--deep --manifest @M --repair-list @R",
       [](VerifyCommand* t) { std::fstream f(t->image(1), std::ios::in | std::ios::out | std::ios::binary); f.seekp(100); f.put('!'); },
       1, "  mismatched devno=1 offset=0 length=32768 id=103: the image's bytes hash to",
       "{\"type\":\"block\",\"devno\":1,\"offset\":0,\"length\":32768}\n"},
      {"image longer, fixed", "--manifest @M --fix-size",
       [](VerifyCommand* t) { ASSERT_EQ(0, truncate(t->image(1).c_str(), 40000)); },
       0, "size_check=longer_by=7232,truncated", ""},
      {"image missing", "--manifest @M --repair-list @R",
       [](VerifyCommand* t) { ASSERT_EQ(0, unlink(t->image(1).c_str())); },
       1, "disk devno=1 path=/dev/sdb size=32768 image_size=0 blocks=1 verified=0 missing=1 mismatched=0 not_verifiable=0 size_check=image_missing",
       "{\"type\":\"block\",\"devno\":1,\"offset\":0,\"length\":32768}\n"},
      {"journal gone", "--manifest @M --repair-list @R",
       [](VerifyCommand* t) { ASSERT_EQ(0, unlink((t->root_ + "/images/127.0.0.1/binlog").c_str())); },
       1, "total disks=2 blocks=4 verified=0 missing=4",
       "{\"type\":\"block\",\"devno\":0,\"offset\":0,\"length\":65536}\n"
       "{\"type\":\"block\",\"devno\":0,\"offset\":65536,\"length\":65536}\n"
       "{\"type\":\"block\",\"devno\":0,\"offset\":131072,\"length\":10240}\n"
       "{\"type\":\"block\",\"devno\":1,\"offset\":0,\"length\":32768}\n"},
      {"unparsable journal line", "--manifest @M",
       [](VerifyCommand* t) { std::ofstream(t->root_ + "/images/127.0.0.1/binlog", std::ios::app) << "torn rec"; },
       0, "journal records=4 positions=4 unparsable=1 first_unparsable_line=5", ""},
      {"manifest missing", "--manifest /nonexistent/m", [](VerifyCommand*) {}, 3,
       "cannot open the manifest /nonexistent/m", ""},
      {"manifest malformed", "--manifest @M",
       [](VerifyCommand* t) { std::ofstream(t->manifest_, std::ios::app) << "{\"type\":\"block\"}\n"; },
       3, "line 8: no \"devno\"", ""},
      {"image unreadable", "--manifest @M",
       [](VerifyCommand* t) { ASSERT_EQ(0, unlink(t->image(0).c_str())); ASSERT_EQ(0, mkdir(t->image(0).c_str(), 0755)); },
       3, "disk0.img is not a regular file", ""},
      // verify opens what it reads as the server does: a link planted in
      // place of an entry is refused, never followed to what it names.
      {"image replaced by a link", "--manifest @M",
       [](VerifyCommand* t) {
         // The image's content is kept but moved elsewhere, and a link to it takes its name, so
         // only the link itself can cause the refusal.
         ASSERT_EQ(0, rename(t->image(1).c_str(), (t->root_ + "/elsewhere.img").c_str()));
         ASSERT_EQ(0, symlink((t->root_ + "/elsewhere.img").c_str(), t->image(1).c_str()));
       },
       3, "disk1.img is a symbolic link", ""},
      {"journal replaced by a link", "--manifest @M",
       [](VerifyCommand* t) {
         // Same for the binlog: its bytes are unchanged behind a link.
         const std::string j = t->root_ + "/images/127.0.0.1/binlog";
         ASSERT_EQ(0, rename(j.c_str(), (t->root_ + "/elsewhere.log").c_str()));
         ASSERT_EQ(0, symlink((t->root_ + "/elsewhere.log").c_str(), j.c_str()));
       },
       3, "binlog is a symbolic link", ""},
      {"agent directory replaced by a link", "--manifest @M",
       [](VerifyCommand* t) {
         // The whole agent directory is moved and replaced by a link to it.
         const std::string d = t->root_ + "/images/127.0.0.1";
         ASSERT_EQ(0, rename(d.c_str(), (t->root_ + "/elsewhere").c_str()));
         ASSERT_EQ(0, symlink((t->root_ + "/elsewhere").c_str(), d.c_str()));
       },
       3, "127.0.0.1 is a symbolic link", ""},
      {"directory writable by others", "--manifest @M",
       [](VerifyCommand* t) { ASSERT_EQ(0, chmod((t->root_ + "/images").c_str(), 0777)); },
       3, "is writable by its group or by others (mode 0777)", ""},
      {"repair list unwritable", "--manifest @M --repair-list /nonexistent/r", [](VerifyCommand*) {}, 3,
       "cannot write the repair list /nonexistent/r", ""},
      {"no manifest option", "", [](VerifyCommand*) {}, 2, "--dir, --agent and --manifest are required", ""},
      {"unknown option", "--manifest @M --quick", [](VerifyCommand*) {}, 2, "unknown option '--quick'", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    replicate();
    // A failed ASSERT inside replicate leaves no replica, so the remaining cases are skipped.
    if (HasFatalFailure()) return;
    c.spoil(this);
    std::string args = c.args;
    // @M and @R are replaced with this run's manifest and repair list paths.
    replace_all(&args, "@M", manifest_);
    replace_all(&args, "@R", root_ + "/repair");
    std::string out;
    EXPECT_EQ(c.status, run(verify(args), &out)) << out;
    EXPECT_NE(std::string::npos, out.find(c.output)) << out;
    // The repair list is compared only when the case asked for it at @R.
    if (c.args.find("--repair-list @R") != std::string::npos) {
      EXPECT_EQ(c.repair_list, read_file(root_ + "/repair"));
    }
    // Each case's spoiled copy is deleted before the next replication.
    remove();
  }
}

// A disk without a medium, or of unknown size, still has its replica on the
// server: its size is not checked and --fix-size never cuts its image.
TEST_F(VerifyCommand, OfflineDiskImagesAreNeverCut) {
  // Must match replicate's disk-1 line character for character, or the replace below changes
  // nothing.
  const char* sdb = "{\"type\":\"disk\",\"devno\":1,\"path\":\"/dev/sdb\",\"size\":32768}";
  static const struct {
    const char* name;
    const char* disk_line;
  } cases[] = {
      {"no medium", "{\"type\":\"disk\",\"devno\":1,\"path\":\"/dev/sdb\",\"size\":0,\"offline\":true}"},
      {"size unknown", "{\"type\":\"disk\",\"devno\":1,\"path\":\"/dev/sdb\",\"size\":-1,\"offline\":true}"},
      {"size 0 from an agent without the flag", "{\"type\":\"disk\",\"devno\":1,\"path\":\"/dev/sdb\",\"size\":0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replicate();
    if (HasFatalFailure()) return;
    std::string m = read_file(manifest_);
    replace_all(&m, sdb, c.disk_line);
    std::ofstream(manifest_) << m;
    std::string out;
    // Even with deep checking and --fix-size, the offline disk's 32768-byte image must be hashed,
    // skipped for size and left at its length.
    EXPECT_EQ(0, run(verify("--deep --fix-size --manifest " + manifest_), &out)) << out;
    EXPECT_NE(std::string::npos,
              out.find("image_size=32768 blocks=1 verified=1 missing=0 mismatched=0 not_verifiable=0 "
                       "size_check=skipped_offline\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("size_differences=0 result=match")) << out;
    struct stat st;
    ASSERT_EQ(0, stat(image(1).c_str(), &st));
    EXPECT_EQ(32768, st.st_size);
    remove();
  }
}

// A disk removed (or device numbers shifted) leaves images no manifest disk
// names: a difference to report, never a file to delete or cut.
TEST_F(VerifyCommand, ImagesMissingFromTheManifestAreReportedAndKept) {
  replicate();
  if (HasFatalFailure()) return;
  std::string m = read_file(manifest_);
  std::string kept;
  // Drops every line containing "devno":1, — disk 1's disk line and its block line — leaving 3
  // blocks on one disk.
  for (size_t at = 0, nl; (nl = m.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = m.substr(at, nl + 1 - at);
    if (line.find("\"devno\":1,") == std::string::npos) kept += line;  // sdb is gone
  }
  std::ofstream(manifest_) << kept;
  const std::string dir = root_ + "/images/127.0.0.1/";
  // disk12.img is reported as unlisted devno 12; disk012.img and disk1.img.old must not appear at
  // all.
  std::ofstream(dir + "disk12.img") << "twelve";
  std::ofstream(dir + "disk012.img") << "not a name the server gives";
  std::ofstream(dir + "disk1.img.old") << "nor this";
  std::string out;
  // Exit 1 because unlisted images make the result differ, while the repair list stays empty since
  // every listed block verifies.
  EXPECT_EQ(1, run(verify("--deep --fix-size --repair-list " + root_ + "/repair --manifest " + manifest_),
                   &out))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("unlisted image=disk1.img size=32768: no disk of the manifest has devno=1; kept\n"
                     "unlisted image=disk12.img size=6: no disk of the manifest has devno=12; kept\n"
                     "total disks=1 blocks=3 verified=3 missing=0 mismatched=0 not_verifiable=0 "
                     "size_differences=0 unlisted_images=2 result=differ\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("disk012.img")) << out;
  EXPECT_EQ("", read_file(root_ + "/repair"));
  struct stat st;
  // Neither unlisted image is deleted or cut: they keep 32768 and 6 bytes.
  ASSERT_EQ(0, stat(image(1).c_str(), &st));
  EXPECT_EQ(32768, st.st_size);
  ASSERT_EQ(0, stat((dir + "disk12.img").c_str(), &st));
  EXPECT_EQ(6, st.st_size);
}

}  // namespace
