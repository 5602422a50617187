/*
 * Turns two times into a ratio or a phrase for reports.
 */
#include "host_harness/speed.h"

#include <cstdio>

namespace tarnel_host_harness {

std::string speed_ratio(double host_time, double our_time) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(host_time > 0) || !(our_time > 0)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", host_time / our_time);
  return text;
}

std::string speed_words(double host_time, double our_time, std::string_view who) {
  if (!(host_time > 0) || !(our_time > 0)) return "-";
  const bool faster = host_time >= our_time;
  const double factor = faster ? host_time / our_time : our_time / host_time;
  char number[32];
  std::snprintf(number, sizeof number, "%.2f", factor);
  std::string out(who);
  // Tests the rounded text, not the factor: 1.004 prints as "1.00" and counts as equal.
  if (std::string_view(number) == "1.00") return out + " as fast";
  return out + " " + number + "x " + (faster ? "faster" : "slower");
}

}  // namespace tarnel_host_harness
