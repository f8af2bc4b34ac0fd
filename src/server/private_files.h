// The replicas' files are the agents' whole disks: only the server's user
// may see them, and nobody else may steer where they are written. Every
// directory and file under the root is opened relative to its directory's
// descriptor, never through a symbolic link, and must be a plain directory
// or a plain file of the expected owner; what is created gets mode 0700
// (directories) or 0600 (files) whatever the umask. Any thread; no shared
// state.
#pragma once

#include <sys/types.h>

#include <string>

// Opens the root directory `path` (the operator's --dir, whose own symbolic
// links are the operator's and are followed). With `create` a missing root
// is made (0700) and synced into its parent. The root must be a directory
// that nobody but its owner may write (no group or other write bit), and,
// when `owner` is not -1, owned by `owner`. Returns the descriptor
// (O_DIRECTORY, close-on-exec); -1 with a one-line reason in `error`.
int open_root_dir(const std::string& path, bool create, uid_t owner, std::string* error);

// Opens directory `name` in `dirfd` (one path component), creating it 0700
// when `create` and missing (`*created` says whether this call made it).
// Refuses a symbolic link, anything but a directory, an owner other than
// `owner`; takes group and other bits away from an existing one. Returns the
// descriptor, or -1 with errno (ENOENT when missing and not created) and
// `error`.
int private_dir_at(int dirfd, const std::string& name, bool create, uid_t owner, bool* created,
                   std::string* error);

// Opens file `name` in `dirfd` with `flags` (O_RDONLY, O_RDWR or
// O_WRONLY|O_APPEND), creating it 0600 when `create` and missing. Refuses a
// symbolic link, anything but a regular file with one link, an owner other
// than `owner`; takes group and other bits away from an existing one. Never
// blocks on a FIFO or device planted under the name. Returns the descriptor,
// or -1 with errno (ENOENT when missing and not created) and `error`.
int private_file_at(int dirfd, const std::string& name, int flags, bool create, uid_t owner,
                    bool* created, std::string* error);
