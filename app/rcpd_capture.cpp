#include "app/rcpd_capture.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "app/rcpd_stall.h"
#include "framing/rcpd.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_ipc.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static_assert(sizeof(rcpd_capture::record_hdr) == RCPD_PCAP_RECORD_HDR_SIZE);
static_assert(sizeof(rcpd_capture::pseudo_hdr) == RCPD_PCAP_PSEUDO_HDR_SIZE);

namespace {

// End of file on a descriptor reads as an I/O error: its client has gone.
constexpr int32_t RCPD_IPC_EOF = -(256 + EIO);
static_assert(RCPD_IPC_EOF == -261);

constexpr int32_t RCPD_PCAP_OPEN_FAILED = -48;

void put_le16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Result code of a failed system call, from errno as the call left it.
int32_t syscall_error(int err) {
  return err == 0 ? 0 : -(256 + err);
}

void fill_global_hdr(uint8_t *h) {
  put_le32(h + RCPD_PCAP_GH_MAGIC, RCPD_PCAP_MAGIC);
  put_le16(h + RCPD_PCAP_GH_VERSION_MAJOR, RCPD_PCAP_VERSION_MAJOR);
  put_le16(h + RCPD_PCAP_GH_VERSION_MINOR, RCPD_PCAP_VERSION_MINOR);
  put_le32(h + RCPD_PCAP_GH_THISZONE, 0);
  put_le32(h + RCPD_PCAP_GH_SIGFIGS, 0);
  put_le32(h + RCPD_PCAP_GH_SNAPLEN, RCPD_PCAP_SNAPLEN);
  put_le32(h + RCPD_PCAP_GH_LINKTYPE, RCPD_PCAP_LINKTYPE);
}

void fill_record_hdr(uint8_t *h, uint32_t incl_len, uint32_t orig_len) {
  timeval now{};
  gettimeofday(&now, nullptr);
  put_le32(h + RCPD_PCAP_RH_TS_SEC, uint32_t(now.tv_sec));
  put_le32(h + RCPD_PCAP_RH_TS_USEC, uint32_t(now.tv_usec));
  put_le32(h + RCPD_PCAP_RH_INCL_LEN, incl_len);
  put_le32(h + RCPD_PCAP_RH_ORIG_LEN, orig_len);
}

void fill_pseudo_hdr(uint8_t *h, uint8_t iface_code, uint8_t direction, const char *name) {
  put_le32(h + RCPD_PCAP_PH_SEQUENCE, htrace_line_counter());
  h[RCPD_PCAP_PH_IFACE] = iface_code;
  h[RCPD_PCAP_PH_DIRECTION] = direction;
  uint8_t *field = h + RCPD_PCAP_PH_NAME;
  memset(field, 0, RCPD_PCAP_NAME_SIZE);
  if (name != nullptr) memcpy(field, name, strnlen(name, RCPD_PCAP_NAME_MAX_LEN));
}

uint8_t run_iface_code(void) {
  return g_rcpd_config.is_spi ? RCPD_PCAP_IFACE_SPI : RCPD_PCAP_IFACE_UART;
}

// A descriptor with nothing to read now (a pseudo-terminal master is
// non-blocking) gives 0 bytes, not end of file.
int32_t read_device(const rcpd_dev_head *dev, uint8_t *dst, uint16_t max_len) {
  const int32_t n = osif_read(dev->fd, dst, max_len);
  if (osif_io_again(n)) return 0;
  if (n < 0) return syscall_error(-n);
  if (n == 0) return RCPD_IPC_EOF;
  rcpd_pcap_write_record(RCPD_PCAP_DIR_READ, dev->path, dst, uint16_t(n));
  return n;
}

// Only the bytes the device took are recorded: the rest is offered again,
// and recorded then, by the next write. A descriptor that takes nothing now
// takes 0 bytes; any byte taken tells the stall watch that its reader lives.
int32_t write_device(rcpd_dev_head *dev, const uint8_t *src, uint16_t len) {
  const int32_t n = osif_write(dev->fd, src, len);
  if (osif_io_again(n)) return 0;
  if (n < 0) return syscall_error(-n);
  if (n > 0) {
    rcpd_pcap_write_record(RCPD_PCAP_DIR_WRITE, dev->path, src, uint16_t(n));
    rcpd_stall_progress(dev);
  }
  return n;
}

}  // namespace

int32_t rcpd_capture_open(rcpd_capture *cap, const char *file_name) {
  cap->stream = fopen(file_name, "we");
  if (cap->stream == nullptr) {
    osif_fail_note("cannot open the capture file", file_name, errno, nullptr);
    return RCPD_PCAP_OPEN_FAILED;
  }
  uint8_t hdr[RCPD_PCAP_GLOBAL_HDR_SIZE];
  fill_global_hdr(hdr);
  fwrite(hdr, 1, sizeof hdr, cap->stream);
  fflush(cap->stream);
  return 0;
}

void rcpd_capture_write(rcpd_capture *cap, uint8_t iface_code, uint8_t direction, const char *name,
                        const uint8_t *data, uint16_t len) {
  if (cap->stream == nullptr) return;
  const uint32_t kept = std::min<uint32_t>(len, RCPD_PCAP_MAX_DATA);
  fill_record_hdr(cap->record_hdr, kept + RCPD_PCAP_PSEUDO_HDR_SIZE,
                  len + RCPD_PCAP_PSEUDO_HDR_SIZE);
  fill_pseudo_hdr(cap->pseudo_hdr, iface_code, direction, name);
  fwrite(cap->record_hdr, 1, sizeof cap->record_hdr, cap->stream);
  fwrite(cap->pseudo_hdr, 1, sizeof cap->pseudo_hdr, cap->stream);
  if (kept > 0) fwrite(data, 1, kept, cap->stream);
  fflush(cap->stream);
}

int32_t rcpd_pcap_open(void) {
  if (!g_rcpd_config.pcap_enabled) return 0;
  if (!HTRACE_ASSERT(g_rcpd_config.pcap_file_name != nullptr)) return RCPD_PCAP_OPEN_FAILED;
  return rcpd_capture_open(&g_rcpd_config.capture, g_rcpd_config.pcap_file_name);
}

void rcpd_pcap_write_record(uint8_t direction, const char *name, const uint8_t *data,
                            uint16_t len) {
  rcpd_capture_write(&g_rcpd_config.capture, run_iface_code(), direction, name, data, len);
}

int32_t rcpd_ipc_read_cb(rcpd_iface *iface, uint8_t *dst, uint16_t max_len) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_ipc_read_cb ptr %p, available continuous portion: %d",
             static_cast<void *>(dst), max_len);
  int32_t ret = -23;
  if (HTRACE_ASSERT(iface != nullptr && iface->owner != nullptr)) {
    ret = read_device(iface->owner, dst, max_len);
  }
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_ipc_read_cb %d", ret);
  return ret;
}

int32_t rcpd_ipc_write_cb(rcpd_iface *iface, const uint8_t *src, uint16_t len) {
  HTRACE_MSG(HTRACE_APP, 3, ">rcpd_ipc_write_cb");
  int32_t ret = -23;
  if (HTRACE_ASSERT(iface != nullptr && iface->owner != nullptr)) {
    ret = write_device(iface->owner, src, len);
  }
  HTRACE_MSG(HTRACE_APP, 3, "<rcpd_ipc_write_cb %d", ret);
  return ret;
}
