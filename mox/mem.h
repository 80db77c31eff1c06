// Memory of the runtime library: traced plain allocations whose failure is fatal,
// fixed-size block heaps for the library's control blocks (they never give memory back),
// and a pool of fixed-size message buffers for dumps and inter-process messages.
// Everything traces under the Heap switch (category 48).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// Plain allocations
// ---------------------------------------------------------------------------------------

// Allocates size bytes (uninitialised). Never returns null: a refused allocation is a
// fatal report that ends the process.
void* mox_mem_grab(std::size_t size);

// Releases memory from mox_mem_grab; null does nothing.
void mox_mem_release(void* memory);

// ---------------------------------------------------------------------------------------
// Fixed-size block heaps
// ---------------------------------------------------------------------------------------

struct MoxHeap;

// The 24-byte header in front of every block's payload. A thread handle, for example, is
// the address of this header.
struct MoxBlock {
    int16_t type;    // the owning heap's type code; checked on every take and give-back
    uint8_t in_use;  // 1 while taken
    MoxHeap* heap;   // the owning heap
    MoxBlock* next;  // next block of the heap's list
};
static_assert(sizeof(MoxBlock) == 24);

// A heap descriptor (one static record per heap). Only the first five fields are set by
// the definer; the rest belong to the heap.
struct MoxHeap {
    int16_t type;                  // type code copied into every block
    const char* name;              // used in traces and failure reports
    uint8_t unlocked;              // 0: takes and give-backs hold the "Heap Space" mutex
    int16_t payload_size;          // bytes of payload per block
    int16_t blocks_per_extension;  // blocks allocated when the heap runs dry
    int32_t total_blocks;          // blocks owned
    int32_t free_blocks;           // blocks not in use
    MoxBlock* first;               // block list, newest extension first
    MoxBlock* search;              // where the next take starts looking
};

// The heaps of the library.
extern MoxHeap mox_heap_timer;    // "timer",   type 12326, 48-byte payload
extern MoxHeap mox_heap_thread;   // "thread",  type 12324, 88-byte payload
extern MoxHeap mox_heap_tcp;      // "tcp",     type 12311, 112-byte payload
extern MoxHeap mox_heap_cmds1;    // "cmds1",   type 12308, 6352-byte payload
extern MoxHeap mox_heap_cmds2;    // "cmds2",   type 12309, 48-byte payload
extern MoxHeap mox_heap_mem_fcb;  // "mem-fcb", type 12314, 56-byte payload

inline constexpr int16_t MOX_HEAP_TYPE_TIMER = 12326;
inline constexpr int16_t MOX_HEAP_TYPE_THREAD = 12324;
inline constexpr int16_t MOX_HEAP_TYPE_TCP = 12311;
inline constexpr int16_t MOX_HEAP_TYPE_CMDS1 = 12308;
inline constexpr int16_t MOX_HEAP_TYPE_CMDS2 = 12309;
inline constexpr int16_t MOX_HEAP_TYPE_MEM_FCB = 12314;

// Takes a block from the heap, extending the heap when no block is free. The payload is
// zeroed and also returned through payload (when not null). Never returns null; a block
// whose type code differs from the heap's is a fatal report.
MoxBlock* mox_heap_malloc(MoxHeap* heap, void** payload);

// Gives a block back to its heap; null does nothing, a block not in use is ignored. A
// block whose type code differs from its heap's is a fatal report. Memory stays with the
// heap.
void mox_heap_free(MoxBlock* block);

// The payload of a block, and the block of a payload.
inline void* mox_block_payload(MoxBlock* block) {
    return block ? reinterpret_cast<char*>(block) + sizeof(MoxBlock) : nullptr;
}
inline MoxBlock* mox_block_of(void* payload) {
    return payload ? reinterpret_cast<MoxBlock*>(static_cast<char*>(payload) - sizeof(MoxBlock))
                   : nullptr;
}

// ---------------------------------------------------------------------------------------
// Message buffers
// ---------------------------------------------------------------------------------------

inline constexpr int MOX_MSG_SIZE = 1248;  // standard message size, header included
inline constexpr int MOX_MSG_HEADER_SIZE = 96;
inline constexpr int MOX_MSG_DATA_SIZE = MOX_MSG_SIZE - MOX_MSG_HEADER_SIZE;  // 1152
inline constexpr uint32_t MOX_MSG_MAGIC = 0x4D4F5831;                         // "MOX1"

inline constexpr int MOX_MSG_ANY = 0;
inline constexpr int MOX_MSG_INPUT = 1;
inline constexpr int MOX_MSG_OUTPUT = 2;

// A message: the 96-byte header, then the data area.
struct MoxMessage {
    MoxMessage* chain;  // next buffer of one dump or one multi-part message
    int64_t reference;  // -1 when taken from the pool
    uint32_t magic;     // MOX_MSG_MAGIC when initialised, else 0
    uint32_t magic2;    // MOX_MSG_MAGIC when initialised, else 0
    int16_t kind;       // 0 when initialised
    int16_t part;       // part number, 1 when initialised
    int16_t parts;      // number of parts, 1 when initialised
    int16_t reserved1;
    int32_t version;  // 1 when initialised
    int32_t length;   // bytes used in data (for a dump's text: its length plus the NUL)
    int32_t sender;   // inter-process fields, unused in this system
    int32_t receiver;
    int32_t sequence;
    int32_t reserved2;
    char reserved3[40];
    char data[MOX_MSG_DATA_SIZE];
};
static_assert(sizeof(MoxMessage) == MOX_MSG_SIZE);
static_assert(offsetof(MoxMessage, data) == MOX_MSG_HEADER_SIZE);

// Sets up the heaps and the message pool (their mutexes) once; their first use does it too.
// For callers that must not meet the once-only initialiser's lock later, under a lock of their
// own.
void mox_heap_init();

// Takes a message buffer of type MOX_MSG_INPUT, MOX_MSG_OUTPUT or any other value. With
// initialise set the header is filled as a one-part "MOX1" message; without it the magic
// fields and the chain are 0. The data area is never cleared. Never returns null.
MoxMessage* mox_msg_alloc(int type, bool initialise);

// Returns a message buffer to the pool; null does nothing. Releasing a buffer that is not
// in use (a double release) dumps the event log and ends the process.
void mox_msg_free(MoxMessage* message);

// The pool's counters, for diagnostics and tests.
struct MoxMsgPoolStats {
    long total;
    long free;
    long input;
    long output;
};
MoxMsgPoolStats mox_msg_stats();

// Wakes one waiter of "Comms Throttle" and all waiters of "Comms Buffers".
void mox_throttle_release();
