// Everything the server keeps on disk for one agent: its directory (named
// after the agent's address), one image per device number and the binlog,
// a journal of every block applied, with the limits one agent may use
// (device numbers, image size, bytes, open descriptors). Files are opened
// relative to directory descriptors (private_files.h). Worker threads write,
// append and sync through these functions; the loop thread opens and closes
// the files.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/image_writer.h"

// What one agent may use, and the descriptors all agents share. Owned by the
// server, set before the first agent exists; `files_open` changes on any
// thread.
struct store_limits_t {
  int64_t max_image_size = 0;  // bytes an image may reach (offset + length); 0: no limit
  int max_devices = 0;         // device numbers 0 .. max_devices - 1 are taken; 0: no limit
  int64_t quota = 0;           // bytes an agent's images and journal may occupy on disk; 0: no limit
  int64_t min_free = 0;        // blocks with data are refused while less is free; 0: no floor
  int open_images = 0;         // images an agent keeps open at once (least recently used closed first); 0: no limit
  int files_limit = 0;         // descriptors of all agents' directories, journals and images; 0: no limit
  std::atomic<int> files_open{0};  // descriptors of those open now, any thread
};

// One open image. `pins` counts the callers using its descriptor (a write,
// a sync): only an unpinned image may be closed to make room.
struct agent_image_t {
  image_file_t file;
  int pins = 0;           // under the agent's lock
  uint64_t last_use = 0;  // the agent's use counter at its last use, for the LRU
};

struct agent_t {
  std::string name;      // the agent's address as text (with its scope for a link-local one)
  std::string dir;       // root/<agent_dir_name(name)>, for messages
  int root_fd = -1;      // the root's descriptor, the server's (borrowed); -1: the parent of `dir` is opened
  const store_limits_t* limits = nullptr;  // the server's; null: no limits
  uid_t owner = 0;       // the user every entry must belong to (the server's)

  // Loop thread only.
  int connections = 0;        // connection records not yet released
  int busy = 0;               // sync and compaction jobs of this agent still running
  bool incremental = false;   // the agent announced an incremental run
  bool sync_failed = false;   // an fsync failed: never claim durability again
  bool compacting = false;    // a compaction of its journal is queued or running
  int64_t mem_used = 0;       // bytes of receive buffers and queued messages of its connections

  // Any thread; `lock` guards everything below up to the atomics.
  std::mutex lock;
  int dir_fd = -1;            // the agent's directory; open while its files are
  bool closed = false;        // agent_close_files ran: nothing is reopened behind its back
  std::map<int, std::unique_ptr<agent_image_t>> images;  // devno -> open image
  uint64_t uses = 0;          // counter behind agent_image_t::last_use
  std::map<int, int64_t> image_bytes;  // devno -> bytes the image occupies on disk (open or not)
  int64_t reserved = 0;       // bytes promised to block writes in progress
  int binlog_fd = -1;
  int owns_root_fd = -1;      // a root descriptor this record opened itself
  std::string evict_error;    // an image closed to make room failed its fdatasync
  // Images taken out of `images` whose fdatasync and close still run
  // (devno -> how many); `evicted` is signalled as each one ends.
  std::map<int, int> evicting;
  std::condition_variable evicted;
  // Ranges of block writes in progress (devno, first byte, end): a write
  // waits for any overlapping one to finish, so that image and journal see
  // writes of one range in the same order.
  struct range_t { int devno; int64_t begin, end; };
  std::vector<range_t> ranges;
  std::condition_variable range_free;

  // Held shared while a record is appended or a descriptor of the journal is
  // synced, exclusive while the journal is replaced by its compacted copy.
  // Taken before `lock`, never while holding it.
  std::shared_mutex journal_swap;
  int64_t compacted_size = 0;      // the journal's size after its last compaction (under `lock`)

  std::atomic<int64_t> binlog_size{0};  // bytes in the binlog file

  // Directory entries not yet known durable. A counter goes up whenever an
  // entry is created (any thread); agent_sync_written copies the value it saw
  // into the matching `_synced` field once the directory's fsync succeeded.
  std::atomic<uint64_t> root_entries{0};  // `dir` created in the root
  std::atomic<uint64_t> dir_entries{0};   // images and binlog created in `dir`
  std::atomic<uint64_t> root_synced{0};   // written by agent_sync_written only
  std::atomic<uint64_t> dir_synced{0};    // likewise
};

// The directory name for an agent address: letters, digits, '.', ':', '-'
// and '%' (a scope's separator) are kept, every other byte becomes '_' and
// two hex digits ('_' itself too), so different addresses never share a
// directory.
std::string agent_dir_name(const std::string& address);

// Image file name of a device number: "disk<devno>.img".
std::string image_file_name(int devno);

// The device number an image file name stands for (the inverse of
// image_file_name: no sign, no leading zero), or -1 for any other name.
int image_file_devno(const char* name);

// Name of the journal in each agent's directory.
constexpr char kBinlogName[] = "binlog";

// Creates the agent's directory when missing and opens its binlog (appending).
// Safe to call again after agent_close_files. Returns 0, or -1 with `error`.
int agent_open_files(agent_t* a, std::string* error);

// Counts what the agent already holds on disk (its journal's size, what its
// images occupy), without opening or creating anything, so that the quota
// sees the holdings of a record made anew (after a restart, or after the
// agent was forgotten) before its first block. Nothing when its files are
// open (they keep their own count). Call once the record's `dir`,
// `root_fd` and `owner` are set. Any thread.
void agent_count_stored(agent_t* a);

// The open image of `devno`, created on first use (with the agent's
// directory and journal, unless agent_close_files ran). The image is pinned
// (it stays open) until agent_release_image. Null with `error` when it
// cannot be opened. When the agent has its limit of images open, the one
// least recently used and unpinned is fdatasynced and closed first.
agent_image_t* agent_image(agent_t* a, int devno, std::string* error);
void agent_release_image(agent_t* a, agent_image_t* img);

// Outcome of agent_write_block besides 0 (written and journalled).
constexpr int kStoreRefused = -1;  // a limit of the agent or the server: nothing written
constexpr int kStoreFailed = -2;   // a local failure: opening, writing or journalling

// Applies one block: checks the limits (device number, image size; for a
// block with data the quota and the free space), creates the agent's
// directory and journal on its first block, writes the image (a zero block
// becomes a hole) and appends the journal record, both under the lock of
// the range, so writes of one range reach image and journal in one order.
// `*zero` tells whether the block was all zero. Returns 0, kStoreRefused or
// kStoreFailed with the reason in `error`.
int agent_write_block(agent_t* a, int devno, int64_t offset, const unsigned char* data, int length,
                      int64_t when, bool* zero, std::string* error);

// Appends one journal record for an applied block. Returns 0 or -1 with `error`.
int agent_append_binlog(agent_t* a, int64_t when, int devno, int64_t offset, int length,
                        uint64_t hash, std::string* error);

// Formats a journal record: "<unix time> <devno> <offset> <length> <xxh64 hex>\n".
// Returns its length.
int format_binlog_record(char* out, size_t cap, int64_t when, int devno, int64_t offset,
                         int length, uint64_t hash);

// fsync of every open image, the binlog and the directory (images closed to
// make room were fdatasynced when they were closed). Images may keep being
// written meanwhile. With nothing ever opened there is nothing to sync: an
// existing directory and journal are then opened (not created) and synced.
// Returns 0, or -1 with the first failure in `error`.
int agent_sync(agent_t* a, std::string* error);

// Makes durable what was written before the call: fdatasync of the images of
// `devnos` (fsync of every open image when `everything`), then of the binlog,
// then fsync of the agent's directory and of the root when entries were
// created in them since the last success. Images come before the journal so
// that a durable record never names bytes that are not. An image of `devnos`
// no longer open was fdatasynced when it was closed. At most one such call
// per agent at a time (the group commit sees to it); writes may go on.
// Returns 0, or -1 with the first failure in `error` (the rest still run).
int agent_sync_written(agent_t* a, const std::vector<int>& devnos, bool everything,
                       std::string* error);

// True when the journal has grown to twice its size after its last
// compaction and at least `floor` bytes.
bool agent_journal_needs_compaction(agent_t* a, int64_t floor);

// Rewrites the journal with journal_records_to_keep into a new file that is
// synced and renamed over the journal; records appended meanwhile are carried
// over. Writes and syncs go on beside it, except for the short swap at the
// end, when appends and journal syncs wait; the agent's lock is never held
// across a sync. Returns 0, or -1 with `error` (the journal is then left as
// it was, unless only the directory's fsync after the rename failed).
int agent_compact_journal(agent_t* a, std::string* error);

// True when the agent has any descriptor open.
bool agent_files_open(agent_t* a);

// Closes every descriptor. Loop thread, only when no job of the agent runs.
void agent_close_files(agent_t* a);
