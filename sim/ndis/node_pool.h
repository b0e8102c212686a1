// A memory resource for node-based containers that grow and shrink all the
// time, as the wrapper's books of packets handed down do: a freed block is
// kept on a list for its size and handed out again, so a steady stream of
// inserts and erases allocates nothing once it has its few nodes. The blocks
// go back to the heap when the pool is destroyed, which must be after the
// containers that use it.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>

namespace pcether::sim {

class NodePool : public std::pmr::memory_resource {
public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() override;

    // Blocks handed out and not yet freed, and blocks kept for reuse.
    std::size_t inUse() const { return inUse_; }
    std::size_t kept() const { return kept_; }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    // One list per size and alignment asked for; a few containers ask for a
    // few sizes. Sizes past the last list go to the heap every time.
    struct SizeClass {
        std::size_t bytes = 0;  // 0: not yet taken
        std::size_t alignment = 0;
        FreeBlock* free = nullptr;
    };
    static constexpr std::size_t kClasses = 4;

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    // The list for blocks of this size, taking a new one if there is room.
    SizeClass* classOf(std::size_t bytes, std::size_t alignment);

    std::array<SizeClass, kClasses> classes_{};
    std::size_t inUse_ = 0;
    std::size_t kept_ = 0;
};

}  // namespace pcether::sim
