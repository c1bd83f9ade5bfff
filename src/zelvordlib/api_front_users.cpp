#include "api_front_users.h"

#include <algorithm>
#include <iterator>

namespace zelvor::front {

UnfinishedMarks::UnfinishedMarks(Clock::duration lasts, size_t capacity)
    : lasts_(lasts), capacity_(std::max<size_t>(1, capacity)) {}

void UnfinishedMarks::Mark(uint32_t user, Clock::time_point at) {
    if (!order_.empty()) at = std::max(at, order_.back().at);
    // Marks that no longer count go first: the oldest lead the order.
    while (!order_.empty() && at - order_.front().at >= lasts_) {
        where_.erase(order_.front().user);
        order_.pop_front();
    }
    auto it = where_.find(user);
    if (it != where_.end()) {
        it->second->at = at;
        order_.splice(order_.end(), order_, it->second);
        return;
    }
    if (where_.size() >= capacity_) {
        // The user marked the longest ago is forgotten; its entry serves the new mark.
        where_.erase(order_.front().user);
        order_.splice(order_.end(), order_, order_.begin());
        order_.back() = {user, at};
    } else {
        order_.push_back({user, at});
    }
    where_.emplace(user, std::prev(order_.end()));
}

Clock::time_point UnfinishedMarks::Last(uint32_t user, Clock::time_point now) const {
    auto it = where_.find(user);
    if (it == where_.end() || now - it->second->at >= lasts_) return Clock::time_point::min();
    return it->second->at;
}

}  // namespace zelvor::front
