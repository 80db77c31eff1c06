// Moves the runtime library's clock to a chosen local day and time of day for as long as the
// object lives, so that dated names and time-stamped texts can be compared with literals. The
// clock keeps running from there; choose a time with room before the next minute or day.
#pragma once

#include <cstdint>

#include "mox/date.h"

namespace orvane_test {

class FixedClock {
public:
    // day: a DayNumber; milliseconds: local time of day.
    FixedClock(DayNumber day, std::int64_t milliseconds) {
        mox_clock_set_shift_for_test(0);
        TimeOfDay();  // measures the local offset once, before the clock moves
        const std::int64_t local = mox_clock_ms() + std::int64_t{LocalOffset.load()} * 1000;
        mox_clock_set_shift_for_test(std::int64_t{day} * 86400000 + milliseconds - local);
    }
    ~FixedClock() { mox_clock_set_shift_for_test(0); }

    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    static constexpr std::int64_t At(int hour, int minute, int second = 0) {
        return ((hour * 60 + minute) * 60 + second) * std::int64_t{1000};
    }
};

}  // namespace orvane_test
