// Plain allocations, fixed-size block heaps and the message pool.
#include "mox/mem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/dump.h"
#include "mox/error.h"
#include "mox/thread.h"
#include "mox/trace.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer an idle message buffer is poisoned, so any read or write of it after
// mox_msg_free is reported; it is unpoisoned only when mox_msg_alloc hands it out again.
#define MOX_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define MOX_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
// Without the sanitizer the macros only evaluate their arguments, so the calls compile the same
// either way.
#define MOX_POISON(addr, size) ((void)(addr), (void)(size))
#define MOX_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

MoxHeap mox_heap_timer{MOX_HEAP_TYPE_TIMER, "timer", 0, 48, 1, 0, 0, nullptr, nullptr};
MoxHeap mox_heap_thread{MOX_HEAP_TYPE_THREAD, "thread", 0, 88, 1, 0, 0, nullptr, nullptr};
MoxHeap mox_heap_tcp{MOX_HEAP_TYPE_TCP, "tcp", 0, 112, 1, 0, 0, nullptr, nullptr};
MoxHeap mox_heap_cmds1{MOX_HEAP_TYPE_CMDS1, "cmds1", 0, 6352, 1, 0, 0, nullptr, nullptr};
MoxHeap mox_heap_cmds2{MOX_HEAP_TYPE_CMDS2, "cmds2", 0, 48, 1, 0, 0, nullptr, nullptr};
MoxHeap mox_heap_mem_fcb{MOX_HEAP_TYPE_MEM_FCB, "mem-fcb", 0, 56, 1, 0, 0, nullptr, nullptr};

namespace {

// A block is allocated with this much more than its payload: the header and slack.
constexpr std::size_t kBlockOverhead = 31;

// The node in front of every message buffer.
struct MsgNode {
    // Set by mox_msg_alloc and cleared by mox_msg_free; a free that finds it already zero ends the
    // process as a double deallocation.
    uint8_t in_use;
    // The type given to mox_msg_alloc, read back at free time to lower the matching input or
    // output count.
    uint8_t type;
    int16_t size;  // the message size when the buffer was made
    int32_t reserved;
    MsgNode* next;  // next free buffer
};
// The message starts right after its node, so message_of and node_of rely on this fixed 16-byte
// step.
static_assert(sizeof(MsgNode) == 16);

// Buffers added each time the free list runs dry; each takes msg_size plus 16 bytes.
constexpr int kMsgExtension = 10;

MoxOnceFlag heap_setup_done{false};
// One mutex serialises every heap whose unlocked flag is clear, whichever heap it is.
MoxMutex* heap_space = nullptr;
MoxMutex* msg_space = nullptr;
MoxMutex* comms_throttle = nullptr;
MoxMutex* comms_buffers = nullptr;
MoxCond* comms_throttle_cond = nullptr;
MoxCond* comms_buffers_cond = nullptr;
// Cleared by mox_throttle_release before it wakes the waiters.
std::atomic<bool> throttled{false};

// Message pool state, changed only under "Msg Space". The counters are atomics because the
// traces read them without the lock.
MsgNode* msg_free_list = nullptr;
// msg_total counts buffers made and not yet dropped, msg_free those on the free list, msg_input
// and msg_output the handed-out buffers of each type.
std::atomic<long> msg_total{0};
std::atomic<long> msg_free{0};
std::atomic<long> msg_input{0};
std::atomic<long> msg_output{0};
// Buffers made for another message size are dropped when they come back or are taken.
int16_t msg_size = MOX_MSG_SIZE;

void heap_setup() {
    comms_throttle = mox_mutex_init("Comms Throttle");
    comms_buffers = mox_mutex_init("Comms Buffers");
    heap_space = mox_mutex_init("Heap Space");
    msg_space = mox_mutex_init("Msg Space");
    comms_throttle_cond = mox_cond_init("Comms Throttle");
    comms_buffers_cond = mox_cond_init("Comms Buffers");
}

// Each function below that takes a lock calls this first, so the mutex and condition pointers are
// never used while null.
void ensure_setup() { mox_once("heap", &heap_setup_done, heap_setup); }

// node_of is only valid for a pointer that came from mox_msg_alloc, since it steps back over the
// node in front.
MoxMessage* message_of(MsgNode* node) { return reinterpret_cast<MoxMessage*>(node + 1); }
MsgNode* node_of(MoxMessage* message) { return reinterpret_cast<MsgNode*>(message) - 1; }

// Adds blocks_per_extension new blocks in front of the list; the caller holds the heap.
void heap_extend(MoxHeap* heap) {
    mox_trace_if(mox_trace_switches.Heap, MOX_CAT_HEAP, "extend %s", heap->name);
    if (heap->payload_size <= 0) mox_fatal_corrupt("HEAP EXTEND", "no data size");
    // A non-positive extension count still adds one block, so mox_heap_malloc always finds a free
    // block after an extend.
    int count = heap->blocks_per_extension > 0 ? heap->blocks_per_extension : 1;
    MoxBlock* chain = nullptr;
    for (int i = 0; i < count; ++i) {
        // Each block takes its payload plus 31 bytes: a payload size of 48 gives 79 bytes.
        void* memory = std::malloc(static_cast<std::size_t>(heap->payload_size) + kBlockOverhead);
        if (memory == nullptr) mox_fatal_corrupt("HEAP EXTEND", "outofmem");
        auto* block = static_cast<MoxBlock*>(memory);
        block->type = heap->type;
        block->in_use = 0;
        block->heap = heap;
        // New blocks are pushed on the front, so chain ends at the first one made; the walk below
        // finds that tail and links the old list after it.
        block->next = chain;
        chain = block;
    }
    MoxBlock* last = chain;
    while (last->next != nullptr) last = last->next;
    last->next = heap->first;
    heap->first = chain;
    heap->total_blocks += count;
    heap->free_blocks += count;
    // Pointing the cursor at the new blocks lets the next search find a free block at once.
    heap->search = chain;
}

// Adds kMsgExtension buffers in front of the free list; the caller holds "Msg Space".
void msg_extend() {
    mox_trace_if(mox_trace_switches.Heap, MOX_CAT_HEAP, "msg extend");
    for (int i = 0; i < kMsgExtension; ++i) {
        void* memory = std::malloc(static_cast<std::size_t>(msg_size) + sizeof(MsgNode));
        if (memory == nullptr) mox_fatal_corrupt("MSG EXTEND", "outofmem");
        auto* node = static_cast<MsgNode*>(memory);
        node->in_use = 0;
        node->type = 0;
        node->size = msg_size;
        node->reserved = 0;
        node->next = msg_free_list;
        msg_free_list = node;
        // The payload is poisoned; the node in front stays readable for the free list.
        MOX_POISON(message_of(node), msg_size);
    }
    msg_total += kMsgExtension;
    msg_free += kMsgExtension;
}

const char* msg_type_name(int type) {
    if (type == MOX_MSG_INPUT) return "ip";
    if (type == MOX_MSG_OUTPUT) return "op";
    return "any";
}

}  // namespace

void* mox_mem_grab(std::size_t size) {
    // A zero-byte request still gets its own address, so it is never mistaken for a failure.
    void* memory = std::malloc(size > 0 ? size : 1);
    mox_trace_if(mox_trace_switches.Heap, MOX_CAT_HEAP, "grab %d bytes @ %p",
                 static_cast<int>(size), memory);
    // Running out of memory is fatal, so callers never receive null.
    if (memory == nullptr) mox_fatal_corrupt("HEAP GRAB", "outofmem");
    return memory;
}

void mox_mem_release(void* memory) {
    if (memory == nullptr) return;
    mox_trace_if(mox_trace_switches.Heap, MOX_CAT_HEAP, "release %p", memory);
    std::free(memory);
}

MoxBlock* mox_heap_malloc(MoxHeap* heap, void** payload) {
    if (heap == nullptr) mox_fatal_corrupt("HEAP MALLOC sanity", "no heap");
    ensure_setup();
    if (!heap->unlocked) mox_mutex_lock_by(heap_space, "mox_heap_malloc");

    // Counts the in-use blocks skipped before a free one is found; it only feeds the trace.
    int passes = 0;
    MoxBlock* found = nullptr;
    while (found == nullptr) {
        if (heap->free_blocks <= 0) heap_extend(heap);
        // Next-fit search: the walk resumes just past the last block handed out, else at the list
        // head.
        MoxBlock* block = heap->search ? heap->search : heap->first;
        bool from_first = block == heap->first;
        for (; block != nullptr; block = block->next) {
            // A block whose type differs from its heap's has a damaged header or belongs to
            // another heap, so the heap cannot be trusted.
            if (block->type != heap->type) mox_fatal_corrupt("HEAP MALLOC sanity", heap->name);
            if (!block->in_use) {
                found = block;
                break;
            }
            ++passes;
        }
        if (found != nullptr) break;
        // A whole walk from the first block without a free one while the count says there are
        // free blocks: the count is damaged, and walking again would never end.
        if (from_first) mox_fatal_corrupt("HEAP MALLOC sanity", heap->name);
        // A walk that started at the cursor and reached the end retries once from the head. With A
        // in use, B free, C in use and the cursor on C, the walk skips C, restarts at A, skips it
        // and takes B after 2 passes.
        heap->search = heap->first;
    }
    --heap->free_blocks;
    heap->search = found->next;
    found->in_use = 1;

    // The block is the caller's once in_use is set, so zeroing its payload happens outside the
    // lock.
    if (!heap->unlocked) mox_mutex_unlock(heap_space);
    mox_trace_if(mox_trace_switches.Heap, MOX_CAT_HEAP, "malloc %s @ %p after %d passes",
                 heap->name, static_cast<void*>(found), passes);
    void* data = mox_block_payload(found);
    std::memset(data, 0, static_cast<std::size_t>(heap->payload_size));
    if (payload != nullptr) *payload = data;
    return found;
}

void mox_heap_free(MoxBlock* block) {
    if (block == nullptr) return;
    MoxHeap* heap = block->heap;
    if (heap == nullptr) mox_fatal_corrupt("HEAP FREE sanity", "no heap");
    mox_trace_if(mox_trace_switches.Heap, MOX_CAT_HEAP, "free %s @ %p", heap->name,
                 static_cast<void*>(block));
    // Checked before the lock so a damaged block ends the process without holding the heap.
    if (block->type != heap->type) mox_fatal_corrupt("HEAP FREE sanity", heap->name);
    ensure_setup();
    if (!heap->unlocked) mox_mutex_lock_by(heap_space, "mox_heap_free");
    // A block not in use (given back twice) is ignored; tested under the lock so that two
    // threads giving back one block count it once.
    if (block->in_use) {
        block->in_use = 0;
        ++heap->free_blocks;
    }
    if (!heap->unlocked) mox_mutex_unlock(heap_space);
}

MoxMessage* mox_msg_alloc(int type, bool initialise) {
    mox_trace_if(mox_trace_switches.Heap, MOX_CAT_HEAP,
                 "msg alloc %s, %s, free %ld, ip %ld, op %ld", msg_type_name(type),
                 initialise ? "init" : "noinit", msg_free.load(), msg_input.load(),
                 msg_output.load());
    ensure_setup();
    // The pool lock is taken every time, unlike heaps that carry the unlocked flag.
    mox_mutex_lock_by(msg_space, "mox_msg_alloc");
    MsgNode* node = nullptr;
    while (node == nullptr) {
        if (msg_free_list == nullptr) msg_extend();
        node = msg_free_list;
        msg_free_list = node->next;
        --msg_free;
        // A buffer made for an earlier message size is freed and dropped from the counts, and the
        // loop takes the next one.
        if (node->size != msg_size) {
            std::free(node);
            --msg_total;
            node = nullptr;
        }
    }
    node->in_use = 1;
    node->type = static_cast<uint8_t>(type);
    node->next = nullptr;
    if (type == MOX_MSG_INPUT) ++msg_input;
    if (type == MOX_MSG_OUTPUT) ++msg_output;
    mox_mutex_unlock(msg_space);

    MoxMessage* message = message_of(node);
    // Unpoisoned with the size recorded in the node, which matches msg_size because other sizes
    // were dropped above.
    MOX_UNPOISON(message, node->size);
    mox_trace_if(mox_trace_switches.Heap, MOX_CAT_HEAP, "... grab %p from msg q",
                 static_cast<void*>(message));
    // The chain is cleared either way, so a stale link to another user's buffer can never be
    // followed.
    message->chain = nullptr;
    message->reference = -1;
    // Without initialise both magics are zeroed, so the buffer keeps no magic value from its
    // previous user.
    if (initialise) {
        message->magic = MOX_MSG_MAGIC;
        message->magic2 = MOX_MSG_MAGIC;
        message->kind = 0;
        message->part = 1;
        message->parts = 1;
        message->version = 1;
    } else {
        message->magic = 0;
        message->magic2 = 0;
    }
    return message;
}

void mox_msg_free(MoxMessage* message) {
    if (message == nullptr) return;
    MsgNode* node = node_of(message);
    ensure_setup();
    mox_mutex_lock_by(msg_space, "mox_msg_free");
    // The lock is released before reporting, since the report dumps state and the process then
    // ends through mox_exit(0).
    if (!node->in_use) {
        mox_mutex_unlock(msg_space);
        char line[96];
        std::snprintf(line, sizeof line, "msg free @ %p double deallocation attempt",
                      static_cast<void*>(message));
        mox_trace(-1, MOX_CAT_HEAP, line);
        std::fprintf(stderr, "%s\n", line);
        std::fflush(stderr);
        mox_dump_to_output(false);
        mox_exit(0);
    }
    node->in_use = 0;
    if (node->type == MOX_MSG_OUTPUT) --msg_output;
    if (node->type == MOX_MSG_INPUT) --msg_input;
    // A buffer of another size is counted free here and uncounted just below when it is dropped,
    // leaving msg_free unchanged.
    ++msg_free;
    if (node->size == msg_size) {
        node->next = msg_free_list;
        msg_free_list = node;
        MOX_POISON(message, node->size);
    } else {
        std::free(node);
        --msg_total;
        --msg_free;
    }
    // The counters are read while the lock is held so the trace shows one consistent snapshot.
    long free_now = msg_free;
    long input_now = msg_input;
    long output_now = msg_output;
    mox_mutex_unlock(msg_space);
    mox_trace_if(mox_trace_switches.Heap, MOX_CAT_HEAP, "msg free @ %p, free %d, ip %d, op %d",
                 static_cast<void*>(message), static_cast<int>(free_now),
                 static_cast<int>(input_now), static_cast<int>(output_now));
}

void mox_heap_init() { ensure_setup(); }

MoxMsgPoolStats mox_msg_stats() {
    ensure_setup();
    // Holding the lock while all four counters are read keeps them consistent with each other.
    MoxMutexLock lock(msg_space, "mox_msg_stats");
    return {msg_total.load(), msg_free.load(), msg_input.load(), msg_output.load()};
}

// Each condition is signalled under its own mutex, so a waiter between its check and its wait
// cannot miss the wake-up; one throttle waiter is woken, all buffer waiters.
void mox_throttle_release() {
    ensure_setup();
    throttled = false;
    mox_mutex_lock_by(comms_throttle, "mox_throttle_release");
    mox_cond_signal(comms_throttle_cond);
    mox_mutex_unlock(comms_throttle);
    mox_mutex_lock_by(comms_buffers, "mox_throttle_release");
    mox_cond_broadcast(comms_buffers_cond);
    mox_mutex_unlock(comms_buffers);
}
