// Exclusive locks on lock files, held for as long as a process uses what
// they stand for (a binding path, the radio device), and the holder of a
// lock as the kernel lists it in /proc/locks:
//
//   1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF
//      kind             mode  pid  major:minor:inode (hexadecimal device)
//   1: -> FLOCK  ADVISORY  WRITE 1240 fd:01:5678 0 EOF     (a waiter)
//
// A lock file is opened read-only, never truncated, without following a
// symbolic link at its name, close-on-exec, and created with the caller's
// mode, never writable by others. Whoever may open a lock file may hold its
// lock, so the callers ask for 0600. Whatever a user other than this one
// and root left at the name (a file, held or not, a link, a FIFO, an empty
// directory) is removed and a file of this user's is created in its place:
// such a lock is never obeyed. Root's are, as no user can plant them. Lock
// files are left in place at the end: removing one while another process
// opens it would let two processes hold "the" lock on two files.
#pragma once

#include <cstddef>
#include <cstdint>

// The hint of the failure line for a lock file of another user's that this
// one may not remove (EPERM).
inline constexpr char OSIF_LOCK_FOREIGN_HINT[] =
    "it belongs to another user: remove it, or run as root";

// Room for a lock file path: a path of up to 255 characters and a suffix.
inline constexpr size_t OSIF_LOCK_PATH_SIZE = 320;

// Opens the lock file at path, creating it with mode (less the bits of
// others' write access) when it is missing, after removing what a user
// other than this one and root left there. An own symbolic link, anything but a regular file, or a
// file with more than one name is refused. Returns the descriptor, or
// -(256 + errno) (ELOOP for a link, EINVAL for another kind of file, EMLINK
// for a file with other names, EPERM or EACCES for another user's file
// that cannot be removed).
int32_t osif_lock_file_open(const char *path, uint32_t mode);

// Takes the exclusive lock of fd without waiting. Returns 0, or
// -(256 + errno): EWOULDBLOCK while another process holds it.
int32_t osif_lock_try(int32_t fd);

// The pid of the process that holds a lock on the file of fd (this very
// process when another of its descriptors holds it), or -1 when none can be
// found.
int32_t osif_lock_holder(int32_t fd);

// Opens the lock file at lock_path (created with mode) and takes its lock,
// for what (a text
// such as "pty path") at subject. A failure is traced and noted for the
// operator, naming the holder's pid when it can be found. Returns the
// locked descriptor, which the caller keeps, or -1.
int32_t osif_lock_take(const char *lock_path, uint32_t mode, const char *what, const char *subject);

// Closes a descriptor from osif_lock_take (the lock goes with it); nothing
// for a negative one.
void osif_lock_release(int32_t fd);
