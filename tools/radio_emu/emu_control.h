// The control interface: a Unix stream socket on which tests and the demo
// drive the radio, one command per line. Every command is answered with
// zero or more data lines and then one final line, "ok ..." or
// "err <reason>". The commands are listed in emu_commands.h.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emu_state.h"

struct emu_ctl_client {
  int fd = -1;
  std::string in;                 // bytes received, not yet a whole line
  std::string out;                // reply bytes not yet written
  bool waiting = false;           // a "wait" command is pending:
  uint64_t wait_count = 0;        //   until the log holds this many frames
  uint64_t wait_deadline_ns = 0;  //   or this moment passes
  bool closing = false;           // close once out is written
};

struct emu_control {
  int listen_fd = -1;  // -1 unless listening
  std::string path;
  std::vector<emu_ctl_client> clients;
};

// Listens at path (a stale socket there is replaced). Returns 0 or -1.
int emu_control_open(emu_control &c, const char *path);
void emu_control_close(emu_control &c);
// Appends the poll entries of the interface to fds.
void emu_control_poll_fds(const emu_control &c, std::vector<pollfd> &fds);
// Handles the poll results (fds as filled by emu_control_poll_fds,
// starting at first), then any wait that is now settled.
void emu_control_step(emu_control &c, emu_state &st, const std::vector<pollfd> &fds, size_t first,
                      uint64_t now_ns);
// Earliest deadline of a pending wait, 0 if none.
uint64_t emu_control_deadline(const emu_control &c);
