// Commands of the control interface (one per line, words separated by
// spaces, numbers in decimal, frames in hexadecimal):
//
//   send NLI HEX             queue a Spinel frame; its header's NLI bits become NLI
//   raw HEX                  UART only: put the bytes on the wire as they are
//   disconnect [reset]       UART on TCP: close the host's connection (with
//                            reset: abort it, the host reads a reset)
//   listen on|off            UART on TCP: stop listening (connections are
//                            refused, the host's is closed), or listen again
//                            at the same port
//   powerdown                queue the power-down report on NLI 0
//   reboot                   restart the radio (boot indication, SPI reset bit)
//   echo NLI on|off          send every frame received on NLI back to NLI
//   keepalive on|off         answer keep-alive requests, or leave them unanswered
//   traffic NLI COUNT SIZE RATE   queue COUNT frames of SIZE bytes, RATE per
//                            second (0: as fast as the link takes them)
//   traffic stop
//   burst NLI COUNT SIZE     queue COUNT traffic frames of SIZE bytes at once,
//                            numbered from 0
//   inject late K N | busy N | broken KIND N | accept L N | reset N | long N
//                            faults of the next N SPI exchanges; KIND is one of
//                            start, pattern, accept, data, zero, idle
//   inject fail ERRNO N      the host's next N SPI message requests fail with
//                            ERRNO (EINTR, EAGAIN, EIO, ETIMEDOUT or a number)
//   inject clear             cancel every fault
//   received                 "frame seq=S nli=N len=L data=HEX" per frame, on
//                            SPI with " spi=FLAG,ACCEPT,DATA" (the host's header)
//   exchanges                "xfer len=.. speed=.. delay=.. mode=.. host=F,A,D
//                            reply=F,A,D at=K" per SPI exchange, " deaf" when
//                            the radio did not take part
//   clear                    forget the received frames and the exchanges
//   wait COUNT TIMEOUT_MS    answer once COUNT frames have been received
//                            ("ok COUNT") or at the timeout ("err timeout COUNT")
//   stats                    one line of name=value counters
//   quit                     stop the emulator
//
// Final lines: "ok" plus a count where one is given, else "err <reason>".
#pragma once

#include <string>

#include "emu_control.h"
#include "emu_state.h"

// Runs one command line for client; writes the reply into client.out,
// except for a "wait" that is not yet settled (client.waiting is set).
void emu_command_run(emu_state &st, emu_ctl_client &client, const std::string &line,
                     uint64_t now_ns);
// Finishes a pending wait when its count is reached or its deadline passed.
void emu_command_settle_wait(const emu_state &st, emu_ctl_client &client, uint64_t now_ns);
