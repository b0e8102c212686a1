/*
 * Serves each request from the free list for its size and alignment, and falls back to the heap
 * when that list is empty or there is no list left to give. Allocation and release both go through
 * classOf, so a block goes back to the list its next request will search.
 */
#include "sim/ndis/node_pool.h"

#include <algorithm>
#include <new>

namespace pcether::sim {
namespace {

// Every block can hold the link of the free list it may go back on.
std::size_t blockBytes(std::size_t bytes) { return std::max(bytes, sizeof(void*)); }
std::size_t blockAlignment(std::size_t alignment) { return std::max(alignment, alignof(void*)); }

void* fromHeap(std::size_t bytes, std::size_t alignment) {
    return ::operator new(blockBytes(bytes), std::align_val_t{blockAlignment(alignment)});
}
// The alignment must be the one passed to fromHeap: an aligned new needs a delete with the same
// alignment.
void toHeap(void* p, std::size_t alignment) { ::operator delete(p, std::align_val_t{blockAlignment(alignment)}); }

}  // namespace

NodePool::~NodePool() {
    for (SizeClass& c : classes_) {
        while (FreeBlock* b = c.free) {
            // The link is read before the block that holds it is released.
            c.free = b->next;
            toHeap(b, c.alignment);
        }
    }
}

NodePool::SizeClass* NodePool::classOf(std::size_t bytes, std::size_t alignment) {
    for (SizeClass& c : classes_) {
        if (c.bytes == bytes && c.alignment == alignment) return &c;
        if (c.bytes == 0) {
            c.bytes = bytes;
            c.alignment = alignment;
            return &c;
        }
    }
    return nullptr;
}

void* NodePool::do_allocate(std::size_t bytes, std::size_t alignment) {
    ++inUse_;
    SizeClass* c = classOf(bytes, alignment);
    if (c && c->free) {
        FreeBlock* b = c->free;
        c->free = b->next;
        --kept_;
        return b;
    }
    return fromHeap(bytes, alignment);
}

void NodePool::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
    --inUse_;
    SizeClass* c = classOf(bytes, alignment);
    if (!c) {
        toHeap(p, alignment);
        return;
    }
    // The link overwrites the start of the freed block. The newest block goes out first.
    auto* b = ::new (p) FreeBlock{c->free};
    c->free = b;
    ++kept_;
}

}  // namespace pcether::sim
