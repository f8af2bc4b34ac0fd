/*
 * Holds sent but unacknowledged blocks in a map keyed by blockid under one mutex. add_block files
 * and timestamps a block, carry_block_by_id returns one with the mutex left locked until
 * unlock_block, and del_block_by_id frees it on acknowledgement. free_block chooses the release
 * path by whether the record shares its bytes.
 */
#include "agent/tracking/unacked_blocks.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "agent/support/slog.h"
#include "util/memdup.h"

UnackBlockManager* unacker = new UnackBlockManager();  // created at load, never destroyed

Block::Block(int _blockid, const char* _data, int _datalength, int64_t _offset, int _devno)
    : data(static_cast<char*>(memdup(_data, _datalength))),
      datalength(_datalength),
      offset(_offset),
      devno(_devno),
      blockid(_blockid) {}

// A zero-length block keeps neither pointer, so free_block later calls free on null, which does
// nothing.
Block::Block(int _blockid, std::shared_ptr<const char> bytes, int _datalength, int64_t _offset,
             int _devno)
    : data(_datalength > 0 ? const_cast<char*>(bytes.get()) : nullptr),
      datalength(_datalength),
      offset(_offset),
      devno(_devno),
      blockid(_blockid),
      shared(_datalength > 0 ? std::move(bytes) : nullptr) {}

void free_block(Block* b) {
  if (b == nullptr) return;
  // A non-null share means the bytes belong to the shared_ptr; deleting the record drops that
  // share. Otherwise data is the record's own malloc copy.
  if (b->shared == nullptr) free(b->data);
  delete b;
}

int UnackBlockManager::get_length() {
  std::lock_guard<std::mutex> guard(mLock);
  return static_cast<int>(blockchain.size());
}

int UnackBlockManager::add_block(Block* b) {
  std::lock_guard<std::mutex> guard(mLock);
  auto it = blockchain.find(b->blockid);
  // Re-adding the very same pointer is not freed, since it is the record being stored.
  if (it != blockchain.end() && it->second != b) free_block(it->second);
  blockchain[b->blockid] = b;
  last_send_time[b->blockid] = static_cast<long>(time(nullptr));
  return 0;
}

Block* UnackBlockManager::carry_block_by_id(int blockid) {
  mLock.lock();
  auto it = blockchain.find(blockid);
  if (it == blockchain.end()) {
    mLock.unlock();
    return nullptr;
  }
  // On a hit the mutex stays locked; every other return path here unlocks it first.
  return it->second;  // the caller releases mLock through unlock_block()
}

void UnackBlockManager::unlock_block() { mLock.unlock(); }

int UnackBlockManager::del_block_by_id(int blockid) {
  std::lock_guard<std::mutex> guard(mLock);
  auto it = blockchain.find(blockid);
  if (it == blockchain.end()) {
    // An unknown id, such as a second acknowledgement of one block, is only logged and still
    // returns 0.
    log_info("blockchain count==0, pass");
    return 0;
  }
  free_block(it->second);
  blockchain.erase(it);
  last_send_time.erase(blockid);
  return 0;
}
