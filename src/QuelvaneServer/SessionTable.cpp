// The session table: finding or making a session's entry, waiting for room while every entry is
// in use, and dropping the entries unused for too long or beyond the most kept.
#include "QuelvaneServer/SessionTable.h"

#include <algorithm>
#include <iterator>

#include "Limits.h"

namespace quelvane {

namespace {

// How often a request waiting for an entry looks again: an entry also comes free when a thread
// of a finished request (its page-load record, say) lets it go, which tells nobody.
constexpr auto sessionRecheck = std::chrono::milliseconds(100);

// The table holds one handle of each; any other belongs to a request or to one of its threads.
bool inUse(const ServerSessionType& entry) {
    return entry.pageConnection.use_count() > 1 || entry.chatConnection.use_count() > 1 ||
           entry.sessionData.statusCacheCell.use_count() > 1;
}

}  // namespace

std::optional<ServerSessionType> SessionTable::entry(const SessionTableKey& key,
                                                     const std::function<ServerSessionType()>& make) {
    const auto deadline = std::chrono::steady_clock::now() + timeLimits.sessionWait.load();
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto found = entries_.find(key);
        // The entries let go end (their threads and sockets with them) before a new one starts,
        // and outside the table, whose holder they would keep waiting.
        if (std::vector<ServerSessionType> dropped =
                dropUnusedSessions(entries_, now, found == entries_.end() ? maxSessionEntries - 1 : maxSessionEntries);
            !dropped.empty()) {
            lock.unlock();
            dropped.clear();
            lock.lock();
            continue;
        }
        if (found != entries_.end()) {
            found->second.lastUsed = now;
            return found->second.entry;
        }
        if (entries_.size() < maxSessionEntries) {
            ServerSessionType made = make();
            entries_.emplace(key, SessionSlot{made, now});
            return made;
        }
        if (now >= deadline) return std::nullopt;
        released_.wait_until(lock, std::min(deadline, now + sessionRecheck));
    }
}

void SessionTable::dropIdle() {
    std::vector<ServerSessionType> dropped;  // goes after the lock: they end outside the table
    std::lock_guard lock(mutex_);
    dropped = dropUnusedSessions(entries_, std::chrono::steady_clock::now());
}

void SessionTable::released() { released_.notify_all(); }

std::vector<ServerSessionType> dropUnusedSessions(SessionMap& table, std::chrono::steady_clock::time_point now,
                                                  size_t room) {
    std::vector<ServerSessionType> dropped;
    auto drop = [&](SessionMap::iterator slot) {
        dropped.push_back(std::move(slot->second.entry));
        return table.erase(slot);
    };
    const auto idleLimit = timeLimits.sessionIdle.load();
    for (auto slot = table.begin(); slot != table.end();)
        slot = !inUse(slot->second.entry) && now - slot->second.lastUsed > idleLimit ? drop(slot) : std::next(slot);
    while (table.size() > room) {
        auto oldest = table.end();
        for (auto slot = table.begin(); slot != table.end(); ++slot)
            if (!inUse(slot->second.entry) &&
                (oldest == table.end() || slot->second.lastUsed < oldest->second.lastUsed))
                oldest = slot;
        if (oldest == table.end()) break;
        drop(oldest);
    }
    return dropped;
}

}  // namespace quelvane
