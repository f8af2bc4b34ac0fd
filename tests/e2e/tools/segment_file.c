// A FUSE file system with one file whose bytes are pieces of other files,
// end to end. The testbed attaches a loop device to that file to stand for
// an activated logical volume (this kernel has no device-mapper): a linear
// volume of two segments is two pieces of the disk images, a striped one a
// piece per chunk. Reads and writes go straight to the images, so what a
// file system on the loop device writes lands in the disks' extents.
//
//   e2e_segment_file MOUNTPOINT NAME PIECES_FILE
//
// PIECES_FILE holds one piece a line, "IMAGE OFFSET LENGTH" (bytes), in the
// order they follow each other in the file. Runs in the foreground until
// unmounted or killed; single-threaded. Testbed only.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct piece {
  int fd;          // the image, open read-write
  long long at;    // byte offset in the image
  long long len;   // bytes
  long long pos;   // byte offset of the piece in the file
};

static struct piece* g_pieces;  // in file order; set up before fuse_main
static int g_count;
static long long g_size;        // bytes: the sum of the pieces
static const char* g_name;      // the one file's name

static int is_the_file(const char* path) { return path[0] == '/' && strcmp(path + 1, g_name) == 0; }

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_the_file(path)) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = g_size;
  return 0;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, g_name, NULL, 0, 0);
  return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
  if (!is_the_file(path)) return -ENOENT;
  // No page cache of our own: the images may change under us (the testbed
  // writes the disks), and every byte must come from them.
  fi->direct_io = 1;
  return 0;
}

// Reads or writes `size` bytes at `off` of the file, piece by piece. Returns
// the bytes done (short at the end of the file) or -errno.
static int transfer(char* buf, size_t size, off_t off, int write) {
  size_t done = 0;
  for (int i = 0; i < g_count && done < size; i++) {
    const struct piece* p = &g_pieces[i];
    long long at = (long long)off + (long long)done;
    if (at < p->pos || at >= p->pos + p->len) continue;
    size_t n = size - done;
    if ((long long)n > p->pos + p->len - at) n = (size_t)(p->pos + p->len - at);
    off_t img_off = (off_t)(p->at + at - p->pos);
    ssize_t r = write ? pwrite(p->fd, buf + done, n, img_off) : pread(p->fd, buf + done, n, img_off);
    if (r < 0) return -errno;
    done += (size_t)r;
    if ((size_t)r < n) break;
  }
  return (int)done;
}

static int fs_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  return transfer(buf, size, off, 0);
}

static int fs_write(const char* path, const char* buf, size_t size, off_t off,
                    struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  if (off >= g_size) return -ENOSPC;
  return transfer((char*)buf, size, off, 1);
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  (void)datasync;
  (void)fi;
  for (int i = 0; i < g_count; i++)
    if (fdatasync(g_pieces[i].fd) != 0) return -errno;
  return 0;
}

static const struct fuse_operations kOps = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .fsync = fs_fsync,
    .readdir = fs_readdir,
};

static int load_pieces(const char* list) {
  FILE* f = fopen(list, "re");
  if (f == NULL) {
    fprintf(stderr, "segment_file: %s: %s\n", list, strerror(errno));
    return -1;
  }
  char image[4096];
  long long at = 0, len = 0;
  int cap = 0;
  while (fscanf(f, "%4095s %lld %lld", image, &at, &len) == 3) {
    if (at < 0 || len <= 0) {
      fprintf(stderr, "segment_file: bad piece %s %lld %lld\n", image, at, len);
      fclose(f);
      return -1;
    }
    if (g_count == cap) {
      cap = cap ? cap * 2 : 16;
      g_pieces = realloc(g_pieces, (size_t)cap * sizeof *g_pieces);
      if (g_pieces == NULL) return -1;
    }
    int fd = open(image, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      fprintf(stderr, "segment_file: %s: %s\n", image, strerror(errno));
      fclose(f);
      return -1;
    }
    g_pieces[g_count++] = (struct piece){fd, at, len, g_size};
    g_size += len;
  }
  fclose(f);
  return g_count > 0 ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s MOUNTPOINT NAME PIECES_FILE\n", argv[0]);
    return 2;
  }
  g_name = argv[2];
  if (strchr(g_name, '/') != NULL || load_pieces(argv[3]) != 0) return 1;
  char* fuse_argv[] = {argv[0], "-f", "-s", "-o", "default_permissions,fsname=bf-testbed", argv[1], NULL};
  return fuse_main(6, fuse_argv, &kOps, NULL);
}
