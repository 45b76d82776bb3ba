/*
 * Resolves time zones through ICU and keeps an optional override of the current zone. The current
 * zone is the override if one is set, else the host's. A mutex guards the override, and the setter
 * validates an identifier before it takes the lock.
 */
#include "foundation/TimeZone.h"

#include <unicode/timezone.h>

#include <memory>
#include <mutex>

#include "foundation/FoundationStandIn.h"

namespace foundation {
namespace {

struct ZoneSetting {
  std::mutex mutex;
  std::optional<TimeZone> chosen;
};

ZoneSetting& zoneSetting() {
  static auto* setting = new ZoneSetting();
  return *setting;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string hostZoneIdentifier() {
  // Detected on first use and then kept, so a later change of the host's zone is not seen.
  static const std::string identifier = [] {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    return zone ? utf8(zone->getID(id)) : std::string("UTC");
  }();
  return identifier;
}

}  // namespace

std::optional<TimeZone> TimeZone::withIdentifier(std::string_view identifier) {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), identifier.size()))));
  icu::UnicodeString id;
  // ICU answers its unknown zone, not null, for an identifier it cannot resolve, hence the
  // comparison.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return std::nullopt;
  return TimeZone(utf8(zone->getID(id)));
}

TimeZone TimeZone::current() {
  {
    std::lock_guard lock(zoneSetting().mutex);
    if (zoneSetting().chosen) return *zoneSetting().chosen;
  }
  return TimeZone(hostZoneIdentifier());
}

namespace standin {

bool setCurrentTimeZone(const std::string& identifier) {
  std::optional<TimeZone> zone;
  if (!identifier.empty()) {
    zone = TimeZone::withIdentifier(identifier);
    // A rejected identifier leaves the earlier choice in place; an empty one skips this and clears
    // it.
    if (!zone) return false;
  }
  std::lock_guard lock(zoneSetting().mutex);
  zoneSetting().chosen = std::move(zone);
  return true;
}

}  // namespace standin
}  // namespace foundation
