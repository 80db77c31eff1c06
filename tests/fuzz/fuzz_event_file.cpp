// Fuzz target: the event log's backing file as input. The section is shared memory backed by a
// file, so what lies in it (the header with the ring's and the thread table's bounds, the thread
// table and the records) may have been written by someone else. The program goes on tracing,
// listing threads and writing the fault dump over whatever the input put there, and must stay
// inside its own ring and table.
//
// The input replaces the section from the header on (as much of it as the input covers); the
// section is restored after each input, so that the dump at exit reads a sound ring.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "mox/dump.h"
#include "mox/trace.h"

using orvane_fuzz::Expect;

namespace {

constexpr int kEvents = 50;
constexpr int kThreads = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<char> sound;
    static int nowhere = -1;
    if (sound.empty()) {
        ::setenv("MOX_TEMP", orvane_fuzz::ScratchFolder().c_str(), 1);
        mox_diags_init(kEvents, kThreads, 0);
        Expect(mox_diags_header() != nullptr, "no event log section");
        int events = 0;
        int threads = 0;
        mox_diags_bounds(&events, &threads);
        Expect(events > 1 && threads > 0, "the section has no ring or no thread table");
        const std::size_t region =
            sizeof(DiagsHeader) + threads * sizeof(TraceThreadEntry) + events * sizeof(EventRecord);
        const char* start = reinterpret_cast<const char*>(mox_diags_header());
        sound.assign(start, start + region);
        nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    char* section = reinterpret_cast<char*>(mox_diags_header());
    if (size > 0) std::memcpy(section, data, size < sound.size() ? size : sound.size());

    for (int i = 0; i < 3; ++i)
        mox_trace(1, 1,
                  "a trace over the input, long enough for two records of the ring: "
                  "0123456789012345678901234567890123456789");
    mox_trace_thread_add(4242, 77, "Fuzz Thread");
    mox_trace_thread_drop(77, "Fuzz Thread");
    mox_fault_dump(nowhere);

    std::memcpy(section, sound.data(), sound.size());
    return 0;
}
