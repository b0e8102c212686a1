#include "sim/machine/event_queue.h"

#include <cassert>

namespace pcether::sim {

EventQueue::EventId EventQueue::schedule(Nanoseconds at, Action action) {
    EventId id = nextId_++;
    events_.emplace(Key{at, id}, std::move(action));
    times_.emplace(id, at);
    if (at < next_) next_ = at;
    return id;
}

bool EventQueue::cancel(EventId id) {
    auto t = times_.find(id);
    if (t == times_.end()) return false;
    events_.erase(Key{t->second, id});
    times_.erase(t);
    refresh();
    return true;
}

EventQueue::Action EventQueue::popNext(Nanoseconds& at) {
    assert(!events_.empty());
    auto it = events_.begin();
    at = it->first.at;
    Action action = std::move(it->second);
    times_.erase(it->first.id);
    events_.erase(it);
    refresh();
    return action;
}

}  // namespace pcether::sim
