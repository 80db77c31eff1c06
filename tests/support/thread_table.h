// The library's own threads (the timer's) add themselves to the event log's thread table when
// they start, at a moment of their choosing. A case that reads the table, or lets something read
// it without its mutex, waits for them first.
#pragma once

#include <cstring>
#include <string_view>

#include "mox/trace.h"
#include "support/wait.h"

namespace orvane_test {

// The entries of that name in the table (looked at under the table's mutex).
inline int CountListedThreads(std::string_view name) {
    struct Search {
        std::string_view name;
        int count = 0;
    } search{name};
    mox_trace_thread_each(
        [](const TraceThreadEntry& entry, void* context) {
            auto& s = *static_cast<Search*>(context);
            if (std::string_view(entry.name, strnlen(entry.name, sizeof entry.name)) == s.name)
                ++s.count;
        },
        &search);
    return search.count;
}

// True once a thread of that name is in the table (looked at under the table's mutex), within
// five seconds.
inline bool WaitForListedThread(std::string_view name) {
    struct Search {
        std::string_view name;
        bool found = false;
    };
    return WaitFor([name] {
        Search search{name};
        mox_trace_thread_each(
            [](const TraceThreadEntry& entry, void* context) {
                auto& s = *static_cast<Search*>(context);
                s.found =
                    s.found ||
                    std::string_view(entry.name, strnlen(entry.name, sizeof entry.name)) == s.name;
            },
            &search);
        return search.found;
    });
}

}  // namespace orvane_test
