// The interface I/O step: drains a device's transmit ring towards it, then
// adds what the device has ready to its receive ring.
#pragma once

#include <cstdint>

#include "framing/rcpd.h"

// mask: OSIF_IO_WRITE writes first, OSIF_IO_READ then reads. Returns 0, -5
// when the device has gone (EIO on either side), -1 on another write or
// flush failure, or the read's error; a full receive ring (-22)
// sets the owner's rx_blocked and returns 0.
int32_t rcpd_iface_io(rcpd_iface *iface, uint32_t mask, rcpd_read_cb read_cb,
                      rcpd_write_cb write_cb);

// Fills the receive ring itself (the SPI link's payload, rcpd_spi_read):
// 0, -22 when the ring lacks room, or an error.
typedef int32_t (*rcpd_ring_read_cb)(rcpd_iface *iface);

// The same step for a link that fills the receive ring itself.
int32_t rcpd_iface_io_ring(rcpd_iface *iface, uint32_t mask, rcpd_ring_read_cb read_cb,
                           rcpd_write_cb write_cb);

// The same step for a descriptor, with one readv over the receive ring's
// free space and one writev of all the transmit ring holds (none when it
// is empty). Returns as rcpd_iface_io.
int32_t rcpd_iface_iov(rcpd_iface *iface, uint32_t mask, rcpd_readv_cb readv_cb,
                       rcpd_writev_cb writev_cb);
