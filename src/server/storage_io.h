// The calls that put an agent's bytes on storage and make them durable:
// image writes, journal appends, fdatasync and fsync. Every such call in the
// server goes through this table, so a test can record the order in which
// they happen, slow them down or make one fail. Any thread reads the table;
// it is replaced only while no server runs.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct storage_io_t {
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);  // image data
  ssize_t (*append)(int fd, const void* buf, size_t count);  // a journal record (O_APPEND)
  int (*fdatasync)(int fd);                                  // images and journal, per batch
  int (*fsync)(int fd);                                      // whole files and directories
};

// The system's own calls.
storage_io_t storage_io_system();

extern storage_io_t g_storage_io;  // the calls in use; the system's unless a test replaced them
