/*
 * The console's standard-output side: whole lines to the console
 * descriptor without ever waiting for its reader. Internal to the library.
 *
 * The descriptor is looked at again whenever the open file behind it
 * changes (another file put under the same number), and the way lines are
 * written follows what it is:
 *
 *   pipe, FIFO, terminal   an open file description of the library's own,
 *                          non-blocking (the inherited one is shared with
 *                          other processes and stays as it is); when it
 *                          cannot be opened, a zero-timeout poll before
 *                          each write on the inherited one
 *   socket                 send with MSG_DONTWAIT
 *   anything else          plain writes (a regular file waits for no reader)
 *
 * What the reader does not take now waits in a bounded buffer, in order,
 * and goes out when it drains (kiv_sink_drain). A line that finds the
 * buffer full is dropped whole and counted; once everything waiting is
 * out, the caller is told how many were lost.
 */
#ifndef KIV_CONSOLE_OUT_H
#define KIV_CONSOLE_OUT_H

#include <cstddef>
#include <cstdint>

// How the console's lines are written for the reader of the descriptor.
enum class kiv_line_form {
  colour,   // a terminal: coloured, CR LF
  plain,    // no colour, LF
  journal,  // JOURNAL_STREAM names the descriptor: "<priority>" then plain
};

// Form of lines to fd: journal when JOURNAL_STREAM names its open file,
// colour on a terminal, else plain.
kiv_line_form kiv_sink_form(int fd);

// Hands len bytes of whole lines to fd: written now, kept for later, or,
// when the buffer has no room for them, dropped and counted. Returns len
// when written or kept, 0 when dropped, -1 with errno set when the
// descriptor fails (the bytes are lost and counted).
int kiv_sink_put(int fd, const char *text, size_t len);

// Descriptor to wait on for room while bytes wait, else -1.
int kiv_sink_wait_fd(void);

// Writes what waits as far as the descriptor takes it now. The descriptor
// is looked at again first: one that now holds another file is let go.
void kiv_sink_drain(void);

// Lines dropped since the last call, once the output flows again (nothing
// waits and the last write worked); 0 otherwise. Clears the count it
// returns.
uint32_t kiv_sink_take_dropped(void);

// Writes all len bytes to fd or, on a regular file that takes only part of
// them (full disk, file-size limit), cuts that part off again, so that the
// file ends with a whole line. Waits as the descriptor does. Returns len,
// or -1 with errno set.
int kiv_write_whole(int fd, const char *text, size_t len);

#endif /* KIV_CONSOLE_OUT_H */
