// Packet capture state, kept inside rcpd_config.
#pragma once

#include <cstdint>
#include <cstdio>

struct rcpd_capture {
  FILE *stream;             // open capture file; null without -p
  uint8_t record_hdr[16];   // pcap record header being built
  uint8_t pseudo_hdr[38];   // the record's own header being built
};
