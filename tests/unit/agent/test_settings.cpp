/*
 * Tests readStrJson, which reads a settings file into four global flags. Each case resets the
 * flags to kDefaults, writes or removes the file, reads it and compares all four. A missing, empty
 * or malformed file, or a top-level value that is not an object, leaves every flag at its default.
 * A well-formed object sets only the members given as real JSON booleans and ignores unknown ones,
 * and // comments around it are accepted. The cases also pin two limits: text running past byte
 * 4096 is refused, and a NUL byte ends the text.
 */
#include "agent/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

// Mirrors the four globals so a case can state its whole expected outcome as one initializer.
struct flags_t {
  bool tail;
  bool skip_offline;
  bool skip_snap;
  bool live_volumes;
};
// Order is tail, skip_offline, skip_snap, live_volumes; only tail_send_enabled starts true.
const flags_t kDefaults = {true, false, false, false};

class ConfReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/user.json";
  }
  void write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Puts every global back to kDefaults before reading, so a flag set by an earlier case cannot
  // pass for one the current file set.
  flags_t read_from_defaults() {
    tail_send_enabled = kDefaults.tail;
    skip_offline_enabled = kDefaults.skip_offline;
    allow_skip_snap = kDefaults.skip_snap;
    allow_live_volumes = kDefaults.live_volumes;
    readStrJson(path_.c_str());
    return {tail_send_enabled, skip_offline_enabled, allow_skip_snap, allow_live_volumes};
  }

  TempDir tmp_{"bf_conf"};
  std::string dir_;
  std::string path_;
};

// Builds text exactly total bytes long. head is 24 bytes, so padded_object(4096, true) is head,
// then 4071 spaces, then the closing brace as byte 4096. total must exceed head.size() + 1, or the
// subtraction wraps around.
std::string padded_object(size_t total, bool closing) {
  std::string head = "{\"allow_skip_snap\": true";
  std::string text = head + std::string(total - head.size() - 1, ' ');
  return text + (closing ? "}" : " ");
}

}  // namespace

TEST_F(ConfReader, Cases) {
  struct {
    const char* name;
    std::string text;  // "<none>": no file at all
    flags_t expected;
  } cases[] = {
      {"no file", "<none>", kDefaults},
      {"empty file", "", kDefaults},
      {"all three booleans",
       R"({"tail_send_enabled": false, "skip_offline_enabled": true, "allow_skip_snap": true})",
       {false, true, true, false}},
      {"one member, others default", R"({"allow_skip_snap": true})", {true, false, true, false}},
      {"live volumes accepted", R"({"allow_live_volumes": true})", {true, false, false, true}},
      {"live volumes as text", R"({"allow_live_volumes": "yes"})", kDefaults},
      {"string \"true\" is not a boolean", R"({"allow_skip_snap": "true"})", kDefaults},
      {"number is not a boolean", R"({"allow_skip_snap": 1, "tail_send_enabled": 0})", kDefaults},
      {"null member", R"({"allow_skip_snap": null})", kDefaults},
      {"unknown members ignored", R"({"verbose": true, "allow_skip_snap": true})",
       {true, false, true, false}},
      {"syntax error after a member", R"({"allow_skip_snap": true, "tail_send_enabled": })",
       kDefaults},
      {"top-level array", R"([{"allow_skip_snap": true}])", kDefaults},
      {"top-level number", "42", kDefaults},
      {"top-level null", "null", kDefaults},
      {"comments around the object",
       "// settings\n{\n  // skip snapshots\n  \"allow_skip_snap\": true\n}\n// end\n",
       {true, false, true, false}},
      {"object ending at byte 4096", padded_object(4096, true), {true, false, true, false}},
      {"object ending beyond byte 4096", padded_object(4097, true), kDefaults},
      {"text ends at a NUL byte", std::string("{\"allow_skip_snap\": true}\0junk", 30),
       {true, false, true, false}},
      {"NUL inside the object", std::string("{\"allow_skip_snap\": \0true}", 26), kDefaults},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file so that "no file" really finds nothing; the result of
    // unlink is ignored when no file is there.
    unlink(path_.c_str());
    if (c.text != "<none>") write(c.text);
    flags_t got = read_from_defaults();
    EXPECT_EQ(c.expected.tail, got.tail);
    EXPECT_EQ(c.expected.skip_offline, got.skip_offline);
    EXPECT_EQ(c.expected.skip_snap, got.skip_snap);
    EXPECT_EQ(c.expected.live_volumes, got.live_volumes);
  }
}

// A directory must leave the flags at their defaults, as a missing file does; only two of the four
// flags are compared here.
TEST_F(ConfReader, UnreadablePathLeavesFlagsAlone) {
  // A directory opens but cannot be read as text.
  path_ = dir_;
  flags_t got = read_from_defaults();
  EXPECT_EQ(kDefaults.tail, got.tail);
  EXPECT_EQ(kDefaults.skip_snap, got.skip_snap);
  path_ = dir_ + "/user.json";
}
