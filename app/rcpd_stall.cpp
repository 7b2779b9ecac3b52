// Isolation of a stack that has stopped reading its terminal.
#include "app/rcpd_stall.h"

#include "app/rcpd_events.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

bool rcpd_stall_no_room(rcpd_dev_head *dev, uint8_t nli, const timespec *now) {
  rcpd_stall *s = &dev->stall;
  if (!s->stalled) {
    if (osif_time_is_unset(&s->full_since)) {
      s->full_since = *now;
      // A reading taken at the clock's origin would read as unset.
      if (osif_time_is_unset(&s->full_since)) s->full_since.tv_nsec = 1;
      return false;
    }
    const uint64_t waited = osif_elapsed_us(&s->full_since, now);
    if (waited < RCPD_STALL_TIMEOUT_US) return false;
    s->stalled = 1;
    HTRACE_WARN("NLI %d stack on %s stalled: no byte taken for %llu ms, dropping its frames",
                int(nli), dev->path, static_cast<unsigned long long>(waited / 1000));
    rcpd_event_stack_stalled(dev->path, nli);
  }
  s->dropped++;
  s->dropped_total++;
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
  s->stalled = 0;
  s->dropped = 0;
}

bool rcpd_stall_demux_hook(rcpd_iface *to, uint8_t nli) {
  if (!HTRACE_ASSERT(to != nullptr && to->owner != nullptr)) return false;
  timespec now;
  osif_now(&now);
  return rcpd_stall_no_room(to->owner, nli, &now);
}
