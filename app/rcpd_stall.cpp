// Isolation of a stack that is slow to read, or has stopped.
#include "app/rcpd_stall.h"

#include "app/rcpd_devices.h"
#include "app/rcpd_events.h"
#include "app/rcpd_stats.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

// A reading taken at the clock's origin would read as unset.
static void mark(timespec *t, const timespec *now) {
  *t = *now;
  if (osif_time_is_unset(t)) t->tv_nsec = 1;
}

// The stall rule: true once dev has taken no byte for RCPD_STALL_TIMEOUT_US
// since a frame first found no room.
static bool stalled(rcpd_dev_head *dev, uint8_t nli, const timespec *now) {
  rcpd_stall *s = &dev->stall;
  if (s->stalled) return true;
  if (osif_time_is_unset(&s->full_since)) {
    mark(&s->full_since, now);
    return false;
  }
  const uint64_t waited = osif_elapsed_us(&s->full_since, now);
  if (waited < RCPD_STALL_TIMEOUT_US) return false;
  s->stalled = 1;
  HTRACE_WARN("NLI %d stack on %s stalled: no byte taken for %llu ms, dropping its frames",
              int(nli), dev->path, static_cast<unsigned long long>(waited / 1000));
  rcpd_event_stack_stalled(dev->path, nli);
  return true;
}

// The wait bound: true once dev's frames have waited RCPD_WAIT_MAX_US for
// room, since dev last caught up, while another stack could be held back.
static bool behind(rcpd_dev_head *dev, uint8_t nli, const timespec *now) {
  rcpd_stall *s = &dev->stall;
  if (g_app.connected_count < 2) return false;
  if (osif_time_is_unset(&s->wait_since)) {
    mark(&s->wait_since, now);
    return false;
  }
  if (s->behind) return true;
  const uint64_t waited = osif_elapsed_us(&s->wait_since, now);
  if (waited < RCPD_WAIT_MAX_US) return false;
  s->behind = 1;
  HTRACE_MSG(
      HTRACE_APP, 1,
      "NLI %d stack on %s had no room for %llu ms: its frames are dropped while it is behind",
      int(nli), dev->path, static_cast<unsigned long long>(waited / 1000));
  return true;
}

bool rcpd_stall_no_room(rcpd_dev_head *dev, uint8_t nli, const timespec *now) {
  rcpd_stall *s = &dev->stall;
  // Both clocks run from the first "no room": the stall's until a byte is
  // taken, the wait's until the stack has caught up.
  const bool is_stalled = stalled(dev, nli, now);
  const bool is_behind = behind(dev, nli, now);
  if (!is_stalled && !is_behind) return false;
  if (is_stalled) s->dropped++;
  s->dropped_total++;
  rcpd_stats_drop(nli, RCPD_DROP_NO_ROOM, 1);
  return true;
}

void rcpd_stall_progress(rcpd_dev_head *dev) {
  rcpd_stall *s = &dev->stall;
  s->full_since = timespec{};
  if (!s->stalled) return;
  HTRACE_WARN("stack on %s reads again, %u frames were dropped while it was stalled", dev->path,
              s->dropped);
  rcpd_event_stack_recovered(dev->path, s->dropped);
  s->stalled = 0;
  s->dropped = 0;
}

void rcpd_stall_reset(rcpd_dev_head *dev) {
  rcpd_stall *s = &dev->stall;
  if (s->stalled) {
    HTRACE_WARN("stack on %s left while stalled, %u frames were dropped", dev->path, s->dropped);
  }
  s->full_since = timespec{};
  s->wait_since = timespec{};
  s->stalled = 0;
  s->behind = 0;
  s->dropped = 0;
}

bool rcpd_stall_demux_hook(rcpd_iface *to, uint8_t nli) {
  if (!HTRACE_ASSERT(to != nullptr && to->owner != nullptr)) return false;
  timespec now;
  osif_now(&now);
  return rcpd_stall_no_room(to->owner, nli, &now);
}

void rcpd_stall_caught_up(rcpd_dev_head *dev) {
  rcpd_stall *s = &dev->stall;
  s->wait_since = timespec{};
  s->behind = 0;
}
