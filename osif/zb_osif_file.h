// Base paths, their configuration files, and small file utilities.
//
// The base path table holds the directories a deployment may move without a
// rebuild. A path is a prefix glued directly to a file name, so a configured
// directory ends with '/'; an empty path means the working directory.
//
// Configuration files ("rfs_file_path_config", "mntfs_file_path_config",
// "ramfs_file_path_config", read in that order, later ones winning key by
// key) hold one key=value setting a line:
//
//   # comment                      first character '#'
//   ramfs_logs_dir=/var/log/       key, '=', value, newline
//
// A line is read through a 256-byte buffer (longer lines become several).
// '=' and newline separate pieces, runs of them counting as one; the first
// piece is the key, the second the value, the rest is ignored. A key matches
// a known key that it begins with; the value is taken exactly, blanks kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

inline constexpr uint32_t ZB_FILE_PATH_COUNT = 8;
// Bytes of a stored path, its NUL included.
inline constexpr size_t ZB_FILE_PATH_SIZE = 256;

// Indices of the base path table; 0 and 4 are unused.
inline constexpr uint8_t ZB_FILE_PATH_BASE_ROMFS_BINARIES = 1;
inline constexpr uint8_t ZB_FILE_PATH_BASE_MNTFS_BINARIES = 2;
inline constexpr uint8_t ZB_FILE_PATH_BASE_MNTFS_USER_DATA = 3;
inline constexpr uint8_t ZB_FILE_PATH_BASE_RAMFS_UNIX_SOCKET = 5;
inline constexpr uint8_t ZB_FILE_PATH_BASE_RAMFS_TRACE_LOGS = 6;
inline constexpr uint8_t ZB_FILE_PATH_BASE_RAMFS_TMP_DATA = 7;

// Kinds of configuration value.
inline constexpr uint32_t ZB_FILE_CONFIG_STRING = 0;

// One known configuration key and where its value goes. The caller owns
// dest (size bytes, NUL-terminated); a line that sets the key overwrites it.
struct zb_file_config_entry {
  const char *key;
  char *dest;
  uint32_t size;
  uint32_t kind;
};

// ---- Base path table ---------------------------------------------------

// Stores path (cut to 255 characters) under index and marks it set. An
// index above 7 is an assertion and stores nothing.
void zb_file_path_store(uint8_t index, const char *path);
// The stored path when index is set, else default_path. The result points
// into the table, which lives for the whole process. An index above 7 is an
// assertion and gives default_path.
const char *zb_file_path_lookup(uint8_t index, const char *default_path);
// Sets the defaults, then applies the three configuration files from the
// working directory or, failing that, from the executable's directory.
// Called once at start-up, before the trace is opened.
void zb_file_path_init(void);

// ---- Configuration files -----------------------------------------------

// Applies every setting of the file at path to entries. Returns 0, or -1
// when the file cannot be opened or is not a regular file (a FIFO, device
// or directory is ignored with a trace line, without blocking).
int32_t zb_file_config_read(const char *path, std::span<zb_file_config_entry> entries);
// Reads dir/name when it exists, then makes every non-empty relative value
// of entries absolute by prefixing dir and '/'.
void zb_file_config_read_dir(const char *dir, const char *name,
                             std::span<zb_file_config_entry> entries);
// Reads name from the working directory when it is there (values taken
// unchanged), else from prog_dir through zb_file_config_read_dir. An empty
// prog_dir means the executable's directory is unknown.
void zb_file_config_source(const char *prog_dir, const char *name,
                           std::span<zb_file_config_entry> entries);
// Fills buf with the directory of the running executable, without a
// trailing '/'; leaves it empty when that cannot be learned or does not fit.
void osif_get_self_dir(char *buf, size_t size);

// ---- File utilities ------------------------------------------------------
//
// None of these trace: the trace uses them for its own log file while it
// holds its lock. They have C linkage; zb_osif_get_file_size is also the
// host function of the kiv_trace library.
extern "C" {
// Size of the file at path from stat, low 32 bits; 0xFFFFFFFF when stat fails.
uint32_t zb_osif_get_file_size(const char *path);
// fopen with the descriptor close-on-exec; mode is an fopen mode without 'e'.
// Null on failure (errno set). The caller closes it with zb_osif_file_close.
FILE *zb_osif_file_open(const char *name, const char *mode);
// Writes len bytes; returns how many the stream took.
size_t zb_osif_file_write(FILE *stream, const void *data, size_t len);
// Returns 0, or -(256 + errno) when the flush failed.
int32_t zb_osif_file_flush(FILE *stream);
// Flushes, then closes; the stream is gone afterwards, whatever the result.
// Returns 0, or -(256 + errno) of the first step that failed.
int32_t zb_osif_file_close(FILE *stream);
// True when name exists (access F_OK).
bool zb_osif_file_exists(const char *name);
// The process's standard output stream.
FILE *zb_osif_file_stdout(void);
}

// Kinds of file osif_open_own_file takes.
inline constexpr uint32_t OSIF_OWN_FILE_REGULAR = 0x1;
inline constexpr uint32_t OSIF_OWN_FILE_FIFO = 0x2;
inline constexpr uint32_t OSIF_OWN_FILE_DEVICE = 0x4;  // a character device

// Opens path for writing, for a file the daemon writes (the capture, the
// trace log), whose directory may be writable by others. The file is
// created 0666 less the umask when missing. Never through a symbolic link
// at path, and never a regular file with more than one link: a hard link
// planted at the name would have the daemon write another file. kinds
// (OSIF_OWN_FILE_*) says what else than a regular file is taken. flags adds
// O_TRUNC (applied after the checks, to a regular file only) or O_APPEND.
// Nothing waits: a FIFO without a reader is refused at once.
// Returns a close-on-exec descriptor, blocking for a regular file and
// non-blocking for a FIFO or a device (its open file description is the
// caller's alone), or -1 with errno set: ELOOP for a link, EMLINK for a
// file with other links, EINVAL for a kind not taken, ENXIO for a FIFO
// without a reader (or a device without its hardware).
int osif_open_own_file(const char *path, int flags, uint32_t kinds);

// Whether the file of fd, now size bytes long, can take len more bytes:
// its file system has them free and the file-size limit (RLIMIT_FSIZE)
// allows them. A file system that cannot be examined counts as having room.
bool osif_file_has_room(int fd, uint64_t size, uint64_t len);

// Writes len bytes to fd only if it takes them now, for lines to the
// operator on a standard stream that may be a pipe nobody reads: poll with
// no wait first, so a line of at most PIPE_BUF bytes goes into a pipe whole
// or not at all, and never blocks. Returns whether it was written.
bool osif_write_if_ready(int fd, const void *data, size_t len);
