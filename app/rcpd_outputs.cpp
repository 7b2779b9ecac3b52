// The wait-table entries of the outputs that wait for their readers.
#include "app/rcpd_outputs.h"

#include <sys/select.h>

#include "app/rcpd_capture.h"
#include "app/rcpd_notify.h"
#include "kiv_trace.h"
#include "osif/zb_osif_ipc.h"

// Entry of the console's output while lines wait for its reader to take
// them, else -1.
static int32_t s_console_index = -1;

static int32_t console_wait_entry(pollfd *table, int32_t n) {
  const int fd = kiv_console_wait_fd();
  s_console_index = fd >= 0 && fd < FD_SETSIZE ? n : -1;
  if (s_console_index >= 0) osif_io_entry_set(table, n++, fd, OSIF_IO_WRITE);
  return n;
}

int32_t rcpd_outputs_wait_entries(pollfd *table, int32_t n) {
  n = rcpd_pcap_wait_entry(table, n);
  n = rcpd_notify_wait_entry(table, n);
  return console_wait_entry(table, n);
}

void rcpd_console_after_wait(const pollfd *table) {
  uint32_t actions = 0;
  if (osif_io_entry_actions(table, s_console_index, &actions)) kiv_console_drain();
}
