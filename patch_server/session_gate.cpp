/*
 * Keeps live sessions in a map by ticket and waiting clients in a deque in order of arrival, and
 * decides for a request whether it joins a session, starts one or waits. admit() raises a
 * session's count of running requests and finish() lowers it, so an admitted request needs its
 * matching finish(), or the session keeps its slot. Hold times of ended sessions feed the average
 * behind the wait told to queued clients. Private helpers expect mutex_ to be held already, since
 * it is not recursive.
 */
#include "patch_server/session_gate.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace patcher::server {

// Two hex digits per byte, high half first: 0x3f becomes "3f". Throws when the generator fails,
// because a ticket is all that admit() asks for to join a live session.
std::string random_ticket() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes for a ticket");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        text.push_back(HEX[b >> 4]);
        text.push_back(HEX[b & 0x0f]);
    }
    return text;
}

SessionGate::SessionGate(GateSettings settings)
    : settings_(settings), average_hold_ms_(static_cast<double>(settings.initial_hold.count())) {}

SessionGate::Sessions::iterator SessionGate::end_session(Sessions::iterator it,
                                                         GateClock::time_point now) {
    // A running average: recent sessions say most about how fast the line moves now.
    const double held = std::chrono::duration<double, std::milli>(now - it->second.started).count();
    // Moves the average a quarter of the way to this hold time: from 2000 ms, a hold of 6000 ms
    // gives 3000 ms. A negative hold counts as zero.
    average_hold_ms_ += 0.25 * (std::max(0.0, held) - average_hold_ms_);
    return sessions_.erase(it);
}

void SessionGate::expire(GateClock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const Session& s = it->second;
        // A session with running requests stays however old last_used is, so a long download keeps
        // its slot. With a 30 s timeout, a session last used at 10 s counts as ended at 40 s, even
        // if the next call comes at 100 s.
        if (s.active == 0 && now - s.last_used >= settings_.idle_timeout) {
            // The slot was held until the session went idle for good.
            it = end_session(it, s.last_used + settings_.idle_timeout);
        } else {
            ++it;
        }
    }
    // A client that missed two of its periods has gone away.
    std::erase_if(queue_, [&](const Place& p) {
        return now - p.last_seen > 2 * std::chrono::seconds(p.retry_after);
    });
}

int SessionGate::retry_after_for(std::size_t position, GateClock::time_point now) const {
    // The sessions in the slots have held them for at least their age: a line behind long
    // downloads must not be told to ask again every 2 s until its attempts run out.
    double hold_ms = average_hold_ms_;
    if (!sessions_.empty()) {
        double ages = 0;
        for (const auto& item : sessions_)
            ages += std::chrono::duration<double, std::milli>(now - item.second.started).count();
        hold_ms = std::max(hold_ms, ages / static_cast<double>(sessions_.size()));
    }
    // Places ahead (and this one) times the hold time, spread over the slots.
    const double slots = static_cast<double>(std::max<std::size_t>(1, settings_.max_sessions));
    // Position 3 with a hold of 4000 ms and 2 slots gives 3 * 4 / 2 = 6 s, before rounding up and
    // the bounds.
    const double wait_s = static_cast<double>(position) * hold_ms / 1000.0 / slots;
    const double bounded = std::clamp(std::ceil(wait_s), double(settings_.min_retry_after),
                                      double(settings_.max_retry_after));
    return static_cast<int>(bounded);
}

std::chrono::milliseconds SessionGate::average_hold() {
    std::lock_guard lock(mutex_);
    return std::chrono::milliseconds(std::llround(average_hold_ms_));
}

std::size_t SessionGate::free_slots() const {
    // Larger than the queue can be, so without a limit admit() lets everyone in and no queue
    // forms.
    if (settings_.max_sessions == 0) return std::numeric_limits<std::size_t>::max();
    return settings_.max_sessions > sessions_.size() ? settings_.max_sessions - sessions_.size()
                                                     : 0;
}

Admission SessionGate::admit(const std::optional<std::string>& session,
                             const std::optional<std::string>& queue_token, bool keep_session,
                             GateClock::time_point now) {
    std::lock_guard lock(mutex_);
    expire(now);

    if (session) {
        if (const auto it = sessions_.find(*session); it != sessions_.end()) {
            it->second.active += 1;
            it->second.kept = keep_session;
            it->second.last_used = now;
            Admission a;
            a.admitted = true;
            a.session = it->first;
            return a;
        }
    }

    // Place in line: a known token keeps its place, anyone else would join at the back.
    auto place = queue_.end();
    if (queue_token) {
        place = std::find_if(queue_.begin(), queue_.end(),
                             [&](const Place& p) { return p.token == *queue_token; });
    }
    // An unknown or missing token leaves place at the end, so ahead is the whole queue length.
    // With 2 free slots and 2 clients waiting, the second in line has 1 ahead and gets in; a
    // newcomer has 2 ahead and waits.
    const auto ahead = static_cast<std::size_t>(std::distance(queue_.begin(), place));
    if (ahead < free_slots()) {
        Admission a;
        if (place != queue_.end()) {
            a.queue_wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - place->joined);
            queue_.erase(place);
        }
        a.admitted = true;
        a.new_session = true;
        a.session = random_ticket();
        sessions_.emplace(a.session, Session{keep_session, false, 1, now, now});
        return a;
    }

    if (place == queue_.end()) {
        queue_.push_back(Place{random_ticket(), now, 0, now});
        place = std::prev(queue_.end());
    } else {
        place->last_seen = now;
    }
    Admission a;
    a.queue_token = place->token;
    a.position = ahead + 1;
    a.retry_after = retry_after_for(a.position, now);
    // expire() measures the client's silence against this value. A new place starts with 0, which
    // must be replaced before the lock is released, or the place would soon be dropped.
    place->retry_after = a.retry_after;
    return a;
}

void SessionGate::finish(const std::string& session, bool succeeded, GateClock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    Session& s = it->second;
    s.active -= 1;
    s.last_used = now;
    if (succeeded) s.handed_out = true;
    // handed_out stays set once one answer has succeeded, so a later failed request does not end a
    // kept session.
    if (s.active == 0 && (!s.kept || !s.handed_out)) end_session(it, now);
}

bool SessionGate::release(const std::string& session, GateClock::time_point now) {
    std::lock_guard lock(mutex_);
    expire(now);
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return false;
    if (it->second.active > 0) {
        // Still serving: the session ends when its last request does.
        it->second.kept = false;
    } else {
        end_session(it, now);
    }
    return true;
}

GateCounts SessionGate::counts(GateClock::time_point now) {
    std::lock_guard lock(mutex_);
    expire(now);
    return {sessions_.size(), queue_.size()};
}

}  // namespace patcher::server
