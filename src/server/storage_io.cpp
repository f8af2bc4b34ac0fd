/*
 * Builds the storage call table from the system's own calls, with journal appends as plain write,
 * and starts g_storage_io with it.
 */
#include "server/storage_io.h"

#include <unistd.h>

namespace {

ssize_t system_append(int fd, const void* buf, size_t count) { return write(fd, buf, count); }

}  // namespace

storage_io_t storage_io_system() { return storage_io_t{pwrite, system_append, fdatasync, fsync}; }

storage_io_t g_storage_io = storage_io_system();
