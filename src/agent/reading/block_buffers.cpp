// A reused buffer costs no page faults: a fresh 8 MiB buffer faults in 2048
// pages and the kernel zeroes each, which at the device's speed is a
// noticeable share of a core. Buffers are mapped, not malloc'd: glibc serves
// 8 MiB requests from the taking thread's arena, and buffers freed there in
// another order than taken left the arena's heaps fragmented and resident
// (measured: 512 MiB of heap for 117 MiB of live buffers with the server's
// acknowledgements arriving in batches).
#include "agent/reading/block_buffers.h"

#include <sys/mman.h>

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

constexpr size_t kBufferBytes = static_cast<size_t>(bf_proto::kBlockSize);

void unmap(char* p) { munmap(p, kBufferBytes); }

void give_back(char* p) {
  {
    std::lock_guard<std::mutex> guard(g_pool->lock);
    g_pool->in_use--;
    if (static_cast<int>(g_pool->idle.size()) < kBlockBuffersKept) {
      g_pool->idle.push_back(p);
      return;
    }
  }
  unmap(p);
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
    // Page-aligned, hence kBlockBufferAlign-aligned.
    void* mem =
        mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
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
  for (char* p : idle) unmap(p);
}
