// Plain allocations, block heaps and the message pool, including their fatal checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mox/mem.h"
#include "mox/thread.h"
#include "mox/trace.h"
#include "support/wait.h"

namespace {

using ::testing::ExitedWithCode;

class Memory : public ::testing::Test {
protected:
    // Death tests re-run the test in a fresh process: the parent may already run library
    // threads, which a plain fork would leave behind holding their locks.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // A heap of the test's own, empty at the start of every test. Heaps never give their
    // blocks back, so like the library's heaps it lives as long as the process.
    static MoxHeap& NewHeap() {
        static auto* heaps = new std::deque<MoxHeap>;  // never destroyed, like a static heap
        return heaps->emplace_back(MoxHeap{4242, "test", 0, 40, 1, 0, 0, nullptr, nullptr});
    }
    MoxHeap& heap_ = NewHeap();
};

TEST_F(Memory, GrabNeverReturnsNullAndReleaseOfNullIsHarmless) {
    void* zero = mox_mem_grab(0);
    void* other = mox_mem_grab(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_NE(zero, other);
    auto* bytes = static_cast<char*>(mox_mem_grab(1000));
    std::memset(bytes, 1, 1000);
    mox_mem_release(bytes);
    mox_mem_release(zero);
    mox_mem_release(other);
    mox_mem_release(nullptr);
}

// The sanitizers' allocators report an impossible size themselves instead of refusing it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(Memory, RefusedGrabIsFatal) {
    EXPECT_EXIT(mox_mem_grab(static_cast<std::size_t>(-1) / 2), ExitedWithCode(0),
                "HEAP GRAB, Internal memory area outofmem is corrupt");
}
#endif

TEST_F(Memory, TwoTakesFromAnEmptyHeapExtendItTwice) {
    void* payload = nullptr;
    MoxBlock* a = mox_heap_malloc(&heap_, &payload);
    EXPECT_EQ(payload, mox_block_payload(a));
    EXPECT_EQ(mox_block_of(payload), a);
    MoxBlock* b = mox_heap_malloc(&heap_, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(heap_.total_blocks, 2);
    EXPECT_EQ(heap_.free_blocks, 0);
    for (MoxBlock* block : {a, b}) {
        EXPECT_EQ(block->type, 4242);
        EXPECT_EQ(block->heap, &heap_);
        EXPECT_EQ(block->in_use, 1);
    }
    EXPECT_EQ(heap_.first, b);  // the newest extension comes first
}

TEST_F(Memory, GivenBackBlockIsTakenWhenTheSearchReachesItZeroed) {
    MoxBlock* a = mox_heap_malloc(&heap_, nullptr);
    MoxBlock* b = mox_heap_malloc(&heap_, nullptr);
    MoxBlock* c = mox_heap_malloc(&heap_, nullptr);  // list: c, b, a; next search from b
    std::memset(mox_block_payload(c), 0x5A, 40);
    std::memset(mox_block_payload(a), 0x5A, 40);
    mox_heap_free(c);
    mox_heap_free(a);
    EXPECT_EQ(heap_.free_blocks, 2);
    // The search goes on from b and finds a before it wraps round to c.
    EXPECT_EQ(mox_heap_malloc(&heap_, nullptr), a);
    void* payload = nullptr;
    EXPECT_EQ(mox_heap_malloc(&heap_, &payload), c);
    const char zeros[40] = {};
    EXPECT_EQ(std::memcmp(payload, zeros, sizeof zeros), 0);
    EXPECT_EQ(heap_.total_blocks, 3);
    EXPECT_EQ(heap_.free_blocks, 0);
    mox_heap_free(b);
    EXPECT_EQ(mox_heap_malloc(&heap_, nullptr), b);
}

TEST_F(Memory, DoubleGiveBackOfABlockCountsOnce) {
    MoxBlock* a = mox_heap_malloc(&heap_, nullptr);
    mox_heap_malloc(&heap_, nullptr);
    mox_heap_free(a);
    EXPECT_EQ(heap_.free_blocks, 1);
    mox_heap_free(a);
    EXPECT_EQ(heap_.free_blocks, 1);
    mox_heap_free(nullptr);
}

TEST_F(Memory, UnlockedHeapWorksTheSame) {
    heap_.unlocked = 1;
    MoxBlock* a = mox_heap_malloc(&heap_, nullptr);
    mox_heap_free(a);
    EXPECT_EQ(mox_heap_malloc(&heap_, nullptr), a);
    EXPECT_EQ(heap_.total_blocks, 1);
}

TEST_F(Memory, LibraryHeapsGiveBlocksOfTheirTypeAndSize) {
    struct Case {
        MoxHeap* heap;
        int16_t type;
        int payload;
        const char* name;
    };
    const Case cases[] = {
        {&mox_heap_timer, 12326, 48, "timer"}, {&mox_heap_thread, 12324, 88, "thread"},
        {&mox_heap_tcp, 12311, 112, "tcp"},    {&mox_heap_cmds1, 12308, 6352, "cmds1"},
        {&mox_heap_cmds2, 12309, 48, "cmds2"}, {&mox_heap_mem_fcb, 12314, 56, "mem-fcb"},
    };
    for (const Case& c : cases) {
        void* payload = nullptr;
        MoxBlock* block = mox_heap_malloc(c.heap, &payload);
        EXPECT_EQ(block->type, c.type) << c.name;
        EXPECT_STREQ(c.heap->name, c.name);
        EXPECT_EQ(c.heap->payload_size, c.payload) << c.name;
        EXPECT_EQ(c.heap->unlocked, 0) << c.name;
        // The whole payload is writable (AddressSanitizer checks the bounds).
        std::memset(payload, 0xFF, static_cast<std::size_t>(c.payload));
        mox_heap_free(block);
    }
}

TEST_F(Memory, DamagedBlockFoundByATakeIsFatal) {
    EXPECT_EXIT(
        {
            MoxBlock* a = mox_heap_malloc(&heap_, nullptr);
            mox_heap_malloc(&heap_, nullptr);
            mox_heap_free(mox_heap_malloc(&heap_, nullptr));
            a->type = 1;  // overwritten by someone else
            mox_heap_malloc(&heap_, nullptr);
            mox_heap_malloc(&heap_, nullptr);
        },
        ExitedWithCode(0), "HEAP MALLOC sanity, Internal memory area test is corrupt");
}

TEST_F(Memory, DamagedBlockGivenBackIsFatal) {
    EXPECT_EXIT(
        {
            MoxBlock* a = mox_heap_malloc(&heap_, nullptr);
            a->type = 12326;  // a block of another heap's type
            mox_heap_free(a);
        },
        ExitedWithCode(0), "HEAP FREE sanity, Internal memory area test is corrupt");
}

TEST_F(Memory, HeapWithoutPayloadSizeIsFatal) {
    heap_.payload_size = 0;
    EXPECT_EXIT(mox_heap_malloc(&heap_, nullptr), ExitedWithCode(0),
                "HEAP EXTEND, Internal memory area no data size is corrupt");
}

TEST_F(Memory, DamagedFreeCountIsFatalInsteadOfSearchingForever) {
    EXPECT_EXIT(
        {
            mox_heap_malloc(&heap_, nullptr);
            mox_heap_malloc(&heap_, nullptr);
            heap_.free_blocks = 3;  // says free, but every block is in use
            mox_heap_malloc(&heap_, nullptr);
        },
        ExitedWithCode(0), "HEAP MALLOC sanity, Internal memory area test is corrupt");
}

TEST_F(Memory, MessageHeaderWithAndWithoutInitialise) {
    MoxMessage* m = mox_msg_alloc(MOX_MSG_OUTPUT, true);
    EXPECT_EQ(m->chain, nullptr);
    EXPECT_EQ(m->reference, -1);
    EXPECT_EQ(m->magic, 0x4D4F5831u);
    EXPECT_EQ(m->magic2, 0x4D4F5831u);
    EXPECT_EQ(std::memcmp(&m->magic, "1XOM", 4), 0);  // "MOX1" as a little-endian word
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->part, 1);
    EXPECT_EQ(m->parts, 1);
    EXPECT_EQ(m->version, 1);
    m->chain = m;  // as a dump links its buffers
    mox_msg_free(m);

    MoxMessage* again = mox_msg_alloc(MOX_MSG_ANY, false);
    EXPECT_EQ(again, m);  // the head of the free list
    EXPECT_EQ(again->magic, 0u);
    EXPECT_EQ(again->magic2, 0u);
    EXPECT_EQ(again->chain, nullptr);
    EXPECT_EQ(again->reference, -1);
    mox_msg_free(again);
}

TEST_F(Memory, MessageTakenWithoutInitialiseKeepsThePreviousData) {
    MoxMessage* m = mox_msg_alloc(MOX_MSG_INPUT, true);
    std::memset(m->data, 0, sizeof m->data);
    std::strcpy(m->data, "previous user's text");  // NOLINT: test data in a known-size area
    m->data[MOX_MSG_DATA_SIZE - 1] = 'z';
    mox_msg_free(m);
    MoxMessage* again = mox_msg_alloc(MOX_MSG_INPUT, false);
    ASSERT_EQ(again, m);
    EXPECT_STREQ(again->data, "previous user's text");
    EXPECT_EQ(again->data[MOX_MSG_DATA_SIZE - 1], 'z');
    mox_msg_free(again);
}

TEST_F(Memory, PoolGrowsTenAtATimeAndCountsByType) {
    MoxMsgPoolStats before = mox_msg_stats();
    std::vector<MoxMessage*> taken;
    taken.push_back(mox_msg_alloc(MOX_MSG_INPUT, true));
    taken.push_back(mox_msg_alloc(MOX_MSG_OUTPUT, true));
    taken.push_back(mox_msg_alloc(7, false));
    MoxMsgPoolStats now = mox_msg_stats();
    EXPECT_EQ(now.input, before.input + 1);
    EXPECT_EQ(now.output, before.output + 1);
    EXPECT_EQ(now.total - now.free, before.total - before.free + 3);
    EXPECT_EQ(now.total % 10, 0);
    while (taken.size() < 25) taken.push_back(mox_msg_alloc(MOX_MSG_OUTPUT, false));
    now = mox_msg_stats();
    EXPECT_GE(now.total, 25);
    EXPECT_EQ(now.total % 10, 0);
    EXPECT_EQ(std::set<MoxMessage*>(taken.begin(), taken.end()).size(), taken.size());
    for (MoxMessage* m : taken) std::memset(m->data, 1, sizeof m->data);
    for (MoxMessage* m : taken) mox_msg_free(m);
    MoxMsgPoolStats after = mox_msg_stats();
    EXPECT_EQ(after.free, after.total);
    EXPECT_EQ(after.input, 0);
    EXPECT_EQ(after.output, 0);
    mox_msg_free(nullptr);
}

TEST_F(Memory, DoubleReleaseOfAMessageEndsTheProcess) {
    EXPECT_EXIT(
        {
            MoxMessage* m = mox_msg_alloc(MOX_MSG_OUTPUT, true);
            mox_msg_free(m);
            mox_msg_free(m);
            std::fprintf(stderr, "still running\n");
        },
        ExitedWithCode(0), "msg free @ 0x[0-9a-f]+ double deallocation attempt");
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(Memory, UseOfAReleasedMessageIsCaughtByAddressSanitizer) {
    EXPECT_DEATH(
        {
            MoxMessage* m = mox_msg_alloc(MOX_MSG_OUTPUT, true);
            mox_msg_free(m);
            volatile char c = m->data[10];
            (void)c;
        },
        "use-after-poison");
}
#endif

TEST_F(Memory, ConcurrentTakesAndGiveBacksKeepTheCountsRight) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                void* payload = nullptr;
                MoxBlock* block = mox_heap_malloc(&heap_, &payload);
                auto* mark = static_cast<int*>(payload);
                if (*mark != 0) ++failures;
                *mark = t + 1;
                MoxMessage* m = mox_msg_alloc(i % 2 ? MOX_MSG_INPUT : MOX_MSG_OUTPUT, true);
                m->data[0] = static_cast<char>(t);
                std::this_thread::yield();
                if (*mark != t + 1 || m->data[0] != static_cast<char>(t)) ++failures;
                mox_msg_free(m);
                mox_heap_free(block);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(heap_.free_blocks, heap_.total_blocks);
    EXPECT_LE(heap_.total_blocks, kThreads);
    MoxMsgPoolStats stats = mox_msg_stats();
    EXPECT_EQ(stats.free, stats.total);
    EXPECT_EQ(stats.input, 0);
    EXPECT_EQ(stats.output, 0);
}

std::mutex g_lines_guard;
std::vector<std::string> g_lines;

void Capture(char* line, int length) {
    std::lock_guard<std::mutex> hold(g_lines_guard);
    g_lines.emplace_back(line, static_cast<std::size_t>(length));
}

// The lines of this thread (library threads put their id and a comma before the label) that
// hold a text.
std::size_t OwnLinesWith(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_lines_guard);
    return static_cast<std::size_t>(std::count_if(g_lines.begin(), g_lines.end(), [&](auto& l) {
        return l.find(text) != std::string::npos && l.find(",Thread") == std::string::npos;
    }));
}

// With nobody waiting, a release signals "Comms Throttle" and broadcasts "Comms Buffers" under
// their mutexes and comes back (a broadcast with waiters would wait for the last one).
TEST_F(Memory, ThrottleReleaseWithoutWaitersReturns) {
    mox_throttle_release();  // the pool's set-up, before the traces are looked at
    mox_trace_handler(Capture);
    mox_trace_switches.Thread = true;
    std::atomic<int> returned{0};
    std::thread releaser([&] {
        mox_throttle_release();
        returned.fetch_add(1);
        mox_throttle_release();
        returned.fetch_add(1);
    });
    EXPECT_TRUE(orvane_test::WaitFor([&] { return returned.load() == 2; }));
    if (returned.load() == 2) {
        releaser.join();
    } else {
        releaser.detach();  // stuck in a wait: the process ends with the test
    }
    mox_trace_switches.Thread = false;
    mox_trace_handler(nullptr);
    EXPECT_EQ(OwnLinesWith("lock mutex Comms Throttle mox_throttle_release"), 2u);
    EXPECT_EQ(OwnLinesWith("signal cond var Comms Throttle"), 2u);
    EXPECT_EQ(OwnLinesWith("unlock mutex Comms Throttle"), 2u);
    EXPECT_EQ(OwnLinesWith("broadcast cond var Comms Buffers"), 2u);
    EXPECT_EQ(OwnLinesWith("unlock mutex Comms Buffers"), 2u);
}

}  // namespace
