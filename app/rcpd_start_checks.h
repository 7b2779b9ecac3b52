// Configurations that cannot work, refused at start before anything is
// opened or created:
//
//   - one NLI bound twice: the radio's frames for it would reach the first
//     binding only, the second stack would never get its answers;
//   - a binding at the radio's path, or at the path the radio's link
//     points at: its pseudo-terminal would replace the radio's link, and
//     the daemon would then open its own terminal as the radio;
//   - a capture file at a binding's path.
//
// Paths count as equal when they name the same entry once the directories
// leading to them are resolved; the last component itself is not followed.
#pragma once

#include <cstdint>

// 0, or -1 with the failure line noted (naming both parts) and traced.
int32_t rcpd_app_start_checks(void);
