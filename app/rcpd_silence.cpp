// The watch over a radio that stays silent while the stacks send.
#include "app/rcpd_silence.h"

#include "app/rcpd_devices.h"
#include "app/rcpd_events.h"
#include "app/rcpd_stats.h"
#include "osif/zb_osif_time.h"

// Decides from two traffic counters when a quiet radio is worth a word on the console.
// rcpd_silence_check reads the counters and the clock, steps s_watch and reports the event that
// comes back; the step asks rcpd_silence_rest_us whether a warning is due, and the main loop's
// wait is bounded by the same function. An unset since means no silence and an unset warned means
// no warning yet, so these two times carry the whole state between iterations.
static bool before(const timespec *a, const timespec *b) {
  return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

// Microseconds from start to now; 0 when now is not after start.
static uint64_t since_us(const timespec *start, const timespec *now) {
  return before(start, now) ? osif_elapsed_us(start, now) : 0;
}

// The counters stay as they are: the next step must compare with the latest totals, not with zero.
static void forget(rcpd_silence *w) {
  w->since = timespec{};
  w->warned = timespec{};
}

// With since at 100 s and steps on time, silent is returned at 110 s, 170 s and 230 s.
rcpd_silence_event rcpd_silence_step(rcpd_silence *w, bool watching, uint64_t radio_bytes,
                                     uint64_t stack_frames, const timespec *now) {
  const bool started = watching && !w->watching;
  const bool radio_sent = radio_bytes != w->radio_bytes;
  const bool stacks_sent = stack_frames != w->stack_frames;
  // Saved before the line below overwrites it, so the frames that start a silence belong to it: a
  // total going from 40 to 43 makes rcpd_silence_frames return 3.
  const uint64_t frames_before = w->stack_frames;
  w->watching = watching;
  w->radio_bytes = radio_bytes;
  w->stack_frames = stack_frames;
  // The counters at the opening are where this link's traffic starts.
  if (!watching || started) {
    forget(w);
    return rcpd_silence_event::none;
  }
  // Tested before the stacks' frames: when both counters moved in one step, their order is unknown
  // and no silence starts.
  if (radio_sent) {
    const bool told = !osif_time_is_unset(&w->warned);
    forget(w);
    return told ? rcpd_silence_event::heard : rcpd_silence_event::none;
  }
  if (osif_time_is_unset(&w->since)) {
    if (!stacks_sent) return rcpd_silence_event::none;
    w->since = *now;
    w->frames_before = frames_before;
  }
  // A silence begun just above has the whole period left, so it never warns in its first step.
  if (rcpd_silence_rest_us(w, now) != 0) return rcpd_silence_event::none;
  // The next period runs from this reading, so a late warning moves the later ones too.
  w->warned = *now;
  return rcpd_silence_event::silent;
}

uint64_t rcpd_silence_rest_us(const rcpd_silence *w, const timespec *now) {
  if (osif_time_is_unset(&w->since)) return UINT64_MAX;
  const bool warned = !osif_time_is_unset(&w->warned);
  const timespec *from = warned ? &w->warned : &w->since;
  const uint64_t period = warned ? RCPD_SILENCE_REPEAT_US : RCPD_SILENCE_WARN_US;
  const uint64_t passed = since_us(from, now);
  // 4 s into an unwarned silence, 6000000 is left.
  return passed >= period ? 0 : period - passed;
}

uint64_t rcpd_silence_seconds_at(const rcpd_silence *w, const timespec *now) {
  if (osif_time_is_unset(&w->since)) return 0;
  const uint64_t passed = since_us(&w->since, now);
  return passed >= RCPD_SILENCE_WARN_US ? passed / 1000000 : 0;
}

uint64_t rcpd_silence_frames(const rcpd_silence *w) {
  return osif_time_is_unset(&w->since) ? 0 : w->stack_frames - w->frames_before;
}

// ---- The daemon's watch ----

static rcpd_silence s_watch;

static uint64_t frames_from_stacks(const rcpd_stats *st) {
  uint64_t frames = 0;
  for (uint8_t nli = 0; nli < RCPD_STATS_NLI_SLOTS; ++nli) frames += st->slot[nli].in.frames;
  return frames;
}

void rcpd_silence_check(void) {
  const rcpd_stats *st = rcpd_stats_get();
  const bool watching = g_app.connected_count > 0 && rcpd_radio_link_open();
  const uint64_t radio_bytes = st->slot[RCPD_STATS_RADIO].in.bytes;
  const uint64_t stack_frames = frames_from_stacks(st);
  // Nothing moved and no silence runs: no clock reading, no change.
  if (bool(s_watch.watching) == watching && radio_bytes == s_watch.radio_bytes &&
      stack_frames == s_watch.stack_frames && osif_time_is_unset(&s_watch.since)) {
    // A running silence must get past this test, as time alone can make its warning due.
    return;
  }
  timespec now;
  // Taken before the step, which clears since when the radio is heard. Without a silence the
  // figure means nothing, but heard comes only after a warning, when since was set.
  osif_now(&now);
  // How long a silence that the step may end has lasted.
  const uint64_t seconds = since_us(&s_watch.since, &now) / 1000000;
  const char *path = g_rcpd_config.input_device;
  switch (rcpd_silence_step(&s_watch, watching, radio_bytes, stack_frames, &now)) {
    case rcpd_silence_event::silent:
      rcpd_event_radio_silent(path, rcpd_silence_seconds_at(&s_watch, &now),
                              rcpd_silence_frames(&s_watch));
      break;
    case rcpd_silence_event::heard:
      rcpd_event_radio_heard(path, seconds);
      break;
    case rcpd_silence_event::none:
      break;
  }
}

uint32_t rcpd_silence_due_us(void) {
  if (osif_time_is_unset(&s_watch.since)) return 0xFFFFFFFF;
  timespec now;
  osif_now(&now);
  const uint64_t rest = rcpd_silence_rest_us(&s_watch, &now);
  return rest > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(rest);
}

uint64_t rcpd_silence_seconds(void) {
  if (osif_time_is_unset(&s_watch.since)) return 0;
  timespec now;
  osif_now(&now);
  return rcpd_silence_seconds_at(&s_watch, &now);
}
