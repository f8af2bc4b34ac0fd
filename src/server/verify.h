// Checks an agent's images against its manifest and its journal: each
// image's size against its disk's, each manifest block against the newest
// journal record at its position (and, deep, against the image's bytes).
// Verdicts only: reading the inputs and printing are verify_command's. Any
// thread; no shared state.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "server/journal_index.h"
#include "server/manifest.h"

enum block_verdict_t {
  kVerified,       // the journal (and, deep, the image) agrees with the manifest
  kMissing,        // no record at this position, or no image, or the image ends before it
  kMismatched,     // another hash, overwritten later at another position, or other bytes
  kNotVerifiable,  // a newer manifest block overlaps it at another position, or the
                   // agent marked it: a newer row it never saw acknowledged overlaps it
};

struct block_result_t {
  manifest_block_t block;
  block_verdict_t verdict = kVerified;
  std::string why;  // for a failure: one line
};

struct disk_result_t {
  manifest_disk_t disk;
  bool image_exists = false;
  int64_t image_size = 0;  // bytes as found; 0 when there is no image
  bool truncated = false;  // --fix-size cut the image to the disk's size
  uint64_t blocks = 0, verified = 0, missing = 0, mismatched = 0, not_verifiable = 0;
  std::vector<block_result_t> failures;  // missing and mismatched blocks, in manifest order

  // The image's size differs from the disk's (after any truncation). A disk
  // offline or of unknown size has no size to check against.
  bool size_differs() const { return disk.size_known() && !truncated && image_size != disk.size; }
};

struct verify_options_t {
  std::string agent_dir;  // DIR/<agent directory name>, for messages (and opened when dir_fd is -1)
  int dir_fd = -1;        // the agent's directory, opened by the caller; -1: open agent_dir
  bool dir_missing = false;  // the agent has no directory: every image is missing
  bool deep = false;      // read every verifiable block back from its image
  bool fix_size = false;  // truncate images longer than their disks (of known size only)
};

// Runs every check for every disk of `m`. Images are opened in the agent's
// directory as the server opens them (private_files.h): never through a
// symbolic link, only regular files of the directory's owner. Returns 0 with
// `out` (one entry per manifest disk, in manifest order); -1 with `error`
// when an image exists but cannot be opened, read or (with fix_size)
// truncated, or is not a plain file of the directory's owner.
int verify_agent(const manifest_t& m, const journal_index_t& j, const verify_options_t& opts,
                 std::vector<disk_result_t>* out, std::string* error);

// An image in the agent's directory that no disk of the manifest names (a
// disk removed, or device numbers shifted): reported, never changed.
struct unlisted_image_t {
  std::string name;  // disk<N>.img
  int devno = 0;     // N
  int64_t size = 0;  // bytes
};

// The images "disk<N>.img" in the agent's directory `dir_fd` (-1: there is
// none, nothing found) whose N is no disk of `m`, ordered by N. 0, or -1 with
// `error` when the directory cannot be listed.
int unlisted_images(int dir_fd, const manifest_t& m, std::vector<unlisted_image_t>* out,
                    std::string* error);

// The same verdict for one block from the journal alone (no image read):
// `newer_overlap` says whether a newer manifest block overlaps it at another
// position, `image_size` is the image's size (0 when missing).
block_verdict_t journal_verdict(const manifest_block_t& b, const journal_index_t& j,
                                bool newer_overlap, bool image_exists, int64_t image_size,
                                std::string* why);
