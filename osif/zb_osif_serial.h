// Serial port and Unix98 pseudo-terminals.
//
// The combined device on a UART is opened raw, 8N1, at a rate from the speed
// table below. Each stack gets a pseudo-terminal whose slave it reaches
// through a symbolic link at its configured path. Creating a pseudo-terminal
// and its link is serialised between processes by an exclusive flock on
// "/var/lock/zb_osif_pty_lock"; the lock is held only for that sequence,
// and waited for at most OSIF_PTY_LOCK_WAIT_MS.
//
// Every descriptor returned here is close-on-exec and belongs to the caller;
// nothing here keeps state.
#pragma once

#include <termios.h>

#include <cstdint>

inline constexpr char OSIF_PTY_LOCK_DIR[] = "/var/lock";
inline constexpr char OSIF_PTY_LOCK_NAME[] = "zb_osif_pty_lock";
// How long pseudo-terminal creation waits for a pty lock held elsewhere.
inline constexpr uint32_t OSIF_PTY_LOCK_WAIT_MS = 5000;
// Link targets are read into a buffer of this size; a target that fills it
// is treated as too long.
inline constexpr uint32_t OSIF_LINK_TARGET_MAX = 256;

// Terminal speed code for 38400, 57600, 115200, 230400, 460800, 500000,
// 576000, 921600, 1000000 or 1152000 bit/s. Any other rate is an assertion
// and gives B115200.
speed_t osif_baud_rate_to_speed(uint32_t baud_rate);

// Opens the serial device raw, 8 data bits, no parity, receiver on, modem
// lines ignored, hang-up on last close, at baud_rate; input and output are
// flushed first. Returns a non-blocking descriptor (a write takes what the
// port has room for), or -1.
int32_t osif_open_n_config_serial_port(const char *path, uint32_t baud_rate);

// The radio's line: its speed and hardware flow control.
struct osif_serial_line {
  uint32_t baud_rate;  // bit/s
  uint8_t rtscts;      // RTS/CTS flow control (CRTSCTS); else left as the port had it
  uint8_t strict;      // a speed or flow control the port does not keep fails the opening
};

// The terminal speed code of baud_rate, one that termios names (50 to
// 4000000 bit/s); false for any other rate.
bool osif_serial_speed(uint32_t baud_rate, speed_t *speed);

// osif_open_n_config_serial_port for the radio's line: a rate that is no
// terminal speed, or one the port refuses or does not keep, fails (-1)
// with the failure line naming the speed and the device, and so does
// flow control the port does not keep.
int32_t osif_open_serial_line(const char *path, const osif_serial_line *line);

// Creates a pseudo-terminal with a raw, non-blocking master at baud_rate
// and makes link_path a symbolic link to its slave (see
// create_slave_pty_symlink). Returns the master descriptor, or -1.
int32_t open_master_pty(const char *link_path, uint32_t baud_rate);

// open_master_pty with the lock file in lock_dir instead of /var/lock.
// lock_dir is created (mode 0755) when it does not exist.
int32_t osif_open_master_pty_in(const char *lock_dir, const char *link_path, uint32_t baud_rate);

// Opens <lock_dir>/zb_osif_pty_lock and takes its exclusive lock. While
// another process holds it the attempts go on for up to wait_ms, and stop
// early at SIGTERM (ZB_OSIF_IS_EXIT); the failure names the holder's pid
// where /proc/locks shows it. The file is opened read-only, created with
// mode 0600 and never truncated; what another user left at its name is
// replaced, and an own symbolic link, anything but a regular file, or a
// second name of a file at that name is refused (see osif_lock_file_open).
// Returns the locked descriptor, or -1.
int32_t osif_pty_lock_acquire(const char *lock_dir, uint32_t wait_ms);
// Releases the lock and closes the descriptor.
void osif_pty_lock_release(int32_t lock_fd);

// Makes link_path a symbolic link to slave_name. Nothing at link_path, a
// dangling link or a link to an existing file (with a message) is replaced;
// anything else at link_path is left alone and refused. Returns 0 or -1.
int32_t create_slave_pty_symlink(const char *slave_name, const char *link_path);

// Removes link_path when it is a symbolic link to the slave of master_fd,
// so that no path leads to a pseudo-terminal given up; anything else there
// (a link that somebody repointed, a file) is left alone. Failures are
// traced only.
void osif_pty_link_remove(int32_t master_fd, const char *link_path);

// Opens the master's slave once and closes it, so that from then on the
// master reports hang-up while no client holds the slave. Failures are
// ignored.
void reopen_slave_pty(int32_t master_fd);

// True when polling fd (timeout 0) reports hang-up: on a master that went
// through reopen_slave_pty, no client holds the slave open.
bool pty_has_hangup(int32_t fd);

// True when the master fd holds bytes that a client wrote to the slave and
// nobody has read yet; they stay there after the client closed it.
bool pty_has_input(int32_t fd);
