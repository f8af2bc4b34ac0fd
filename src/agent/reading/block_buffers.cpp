// A reused buffer costs no page faults: a fresh 8 MiB buffer faults in 2048
// pages and the kernel zeroes each, which at the device's speed is a
// noticeable share of a core.
#include "agent/reading/block_buffers.h"

#include <stdlib.h>

#include <mutex>
#include <vector>

#include "proto/wire_constants.h"

namespace {

// Never destroyed: a detached packing thread may drop its buffer while the
// process is exiting.
struct pool_t {
  std::mutex lock;          // guards both members; a leaf lock
  std::vector<char*> idle;  // idle buffers
  int in_use = 0;           // buffers handed out
};
pool_t* const g_pool = new pool_t;  // any thread, under g_pool->lock

void give_back(char* p) {
  {
    std::lock_guard<std::mutex> guard(g_pool->lock);
    g_pool->in_use--;
    if (static_cast<int>(g_pool->idle.size()) < kBlockBuffersKept) {
      g_pool->idle.push_back(p);
      return;
    }
  }
  free(p);
}

}  // namespace

std::shared_ptr<char> block_buffer_take() {
  char* p = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_pool->lock);
    if (!g_pool->idle.empty()) {
      p = g_pool->idle.back();
      g_pool->idle.pop_back();
    }
    g_pool->in_use++;
  }
  if (p == nullptr) {
    void* mem = nullptr;
    if (posix_memalign(&mem, kBlockBufferAlign, static_cast<size_t>(bf_proto::kBlockSize)) != 0) {
      std::lock_guard<std::mutex> guard(g_pool->lock);
      g_pool->in_use--;
      return nullptr;
    }
    p = static_cast<char*>(mem);
  }
  try {
    return std::shared_ptr<char>(p, give_back);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the constructor has already given p back
  }
}

int block_buffers_in_use() {
  std::lock_guard<std::mutex> guard(g_pool->lock);
  return g_pool->in_use;
}

int block_buffers_idle() {
  std::lock_guard<std::mutex> guard(g_pool->lock);
  return static_cast<int>(g_pool->idle.size());
}

void block_buffers_trim() {
  std::vector<char*> idle;
  {
    std::lock_guard<std::mutex> guard(g_pool->lock);
    idle.swap(g_pool->idle);
  }
  for (char* p : idle) free(p);
}
