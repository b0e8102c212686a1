// Device activity scheduled on the virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "sim/machine/time.h"

namespace pcether::sim {

class EventQueue {
public:
    using EventId = std::uint64_t;
    using Action = std::function<void()>;

    // Events at the same time run in the order they were scheduled.
    EventId schedule(Nanoseconds at, Action action);
    bool cancel(EventId id);

    std::optional<Nanoseconds> nextTime() const {
        if (events_.empty()) return std::nullopt;
        return next_;
    }
    // The earliest event's time, or the end of time when there is none: the
    // check a port access makes to see whether anything falls inside it.
    Nanoseconds nextDue() const { return next_; }
    // Removes and returns the earliest event; the queue must not be empty.
    Action popNext(Nanoseconds& at);
    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }

private:
    struct Key {
        Nanoseconds at;
        EventId id;
        bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
    };
    std::map<Key, Action> events_;
    std::map<EventId, Nanoseconds> times_;
    EventId nextId_ = 1;
    Nanoseconds next_ = kNever;
    static constexpr Nanoseconds kNever = ~Nanoseconds{0};
    void refresh() { next_ = events_.empty() ? kNever : events_.begin()->first.at; }
};

}  // namespace pcether::sim
