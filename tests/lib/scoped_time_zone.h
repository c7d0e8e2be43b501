#pragma once
// A time zone set for the length of a test.
#include <cstdlib>
#include <ctime>
#include <string>

namespace ombra::testkit {

/// Puts TZ back as it was when the object goes; `set` changes it meanwhile.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz = nullptr) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    if (tz) set(tz);
  }
  ~ScopedTimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  static void set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace ombra::testkit
