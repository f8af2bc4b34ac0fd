#include "server/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string mode_text(mode_t m) {
  char b[8];
  snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
  return b;
}

// Why an entry that opened is not acceptable, or "" when it is.
std::string refusal(const struct stat& st, bool want_dir, uid_t owner) {
  if (want_dir && !S_ISDIR(st.st_mode)) return "is not a directory";
  if (!want_dir && !S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != owner)
    return "is owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(owner);
  if (!want_dir && st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " hard links";
  return "";
}

// `why` is a refusal ("is not a directory") or a system error (": ...").
int fail(int fd, int err, const std::string& name, const std::string& why, std::string* error) {
  if (fd >= 0) close(fd);
  *error = name + (why[0] == ':' ? "" : " ") + why;
  errno = err;
  return -1;
}

// Common tail of both openers: the entry's kind and owner, the mode made
// exact (a fresh entry) or narrowed (an old one with group or other bits).
int check_opened(int fd, bool want_dir, bool fresh, uid_t owner, const std::string& name,
                 std::string* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(fd, errno, name, std::string(": fstat: ") + strerror(errno), error);
  std::string why = refusal(st, want_dir, owner);
  if (!why.empty()) return fail(fd, EPERM, name, why, error);
  const mode_t want = want_dir ? kDirMode : kFileMode;
  if ((fresh && (st.st_mode & 07777) != want) || (st.st_mode & 077) != 0) {
    if (fchmod(fd, want) != 0) return fail(fd, errno, name, std::string(": fchmod: ") + strerror(errno), error);
  }
  return fd;
}

std::string open_error(int err) {
  // O_NOFOLLOW on the last component: a symbolic link there gives ELOOP.
  if (err == ELOOP) return "is a symbolic link";
  return std::string(": ") + strerror(err);
}

}  // namespace

int open_root_dir(const std::string& path, bool create, uid_t owner, std::string* error) {
  bool made = false;
  if (create && mkdir(path.c_str(), kDirMode) == 0) {
    made = true;
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = pfd >= 0 && fsync(pfd) == 0;
    if (!synced) *error = "cannot sync " + parent + ": " + strerror(errno);
    if (pfd >= 0) close(pfd);
    if (!synced) return -1;
  } else if (create && errno != EEXIST) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + (errno == ENOTDIR ? " is not a directory" : std::string(": ") + strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(fd, errno, path, std::string(": fstat: ") + strerror(errno), error);
  if (owner != static_cast<uid_t>(-1) && st.st_uid != owner)
    return fail(fd, EPERM, path,
                "is owned by uid " + std::to_string(st.st_uid) + ", not by this server's user (uid " +
                    std::to_string(owner) + ")",
                error);
  if ((st.st_mode & 022) != 0)
    return fail(fd, EPERM, path,
                "is writable by its group or by others (mode " + mode_text(st.st_mode) +
                    "): anyone who can write there can plant links to other files",
                error);
  // A root made here is exactly 0700, whatever the umask made of it; an
  // existing one keeps the mode its operator gave it.
  if (made && (st.st_mode & 07777) != kDirMode && fchmod(fd, kDirMode) != 0)
    return fail(fd, errno, path, std::string(": fchmod: ") + strerror(errno), error);
  if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return fail(fd, errno, path, "is not a writable directory", error);
  return fd;
}

int private_dir_at(int dirfd, const std::string& name, bool create, uid_t owner, bool* created,
                   std::string* error) {
  *created = false;
  if (create) {
    if (mkdirat(dirfd, name.c_str(), kDirMode) == 0)
      *created = true;
    else if (errno != EEXIST)
      return fail(-1, errno, name, std::string(": mkdir: ") + strerror(errno), error);
  }
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // With O_DIRECTORY a symbolic link fails as ENOTDIR: say which it is.
    struct stat st;
    if (err == ENOTDIR && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      err = ELOOP;
    return fail(-1, err, name, err == ENOTDIR ? "is not a directory" : open_error(err), error);
  }
  return check_opened(fd, true, *created, owner, name, error);
}

int private_file_at(int dirfd, const std::string& name, int flags, bool create, uid_t owner,
                    bool* created, std::string* error) {
  *created = false;
  // O_NONBLOCK: opening a FIFO or a device planted here must not hang; it is
  // refused as soon as fstat shows what it is.
  const int base = flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd;
  for (;;) {
    fd = openat(dirfd, name.c_str(), base);
    if (fd >= 0 || errno != ENOENT || !create) break;
    fd = openat(dirfd, name.c_str(), base | O_CREAT | O_EXCL, kFileMode);
    if (fd >= 0) {
      *created = true;
      break;
    }
    if (errno != EEXIST) break;
  }
  if (fd < 0) return fail(-1, errno, name, open_error(errno), error);
  fd = check_opened(fd, false, *created, owner, name, error);
  if (fd < 0) return -1;
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}
