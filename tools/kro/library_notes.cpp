/*
 * Picks the busy and conflict notes out of library log lines and keeps them for later queries.
 * feed() splits a line into notes and add() stores them, replacing what a newer note makes stale.
 * sync() makes the library log a known line and waits until feed() has counted it, so a query made
 * after a successful sync() sees what was logged before. m_lock guards the notes and the count of
 * barriers seen, since feeding and querying may happen on different threads.
 */
#include "library_notes.h"

#include <chrono>

#include "KroSDK.h"
#include "cli_args.h"

namespace kro_cli {

namespace {

// Both patterns start with a space because they are compared with the rest of a note from the
// space after the MAC on.
constexpr const char* kBusy = " busy: held by another program";
constexpr const char* kConflict = " conflict: ";
// The function whose null-handle line serves as the barrier.
constexpr const char* kBarrierPlace = ") kro_sdk_get_heart_rate: ";

}  // namespace

LibraryNotes& LibraryNotes::process() {
    // Never destroyed: the library's log thread may still deliver a line
    // while the process exits.
    static LibraryNotes* notes = new LibraryNotes();
    return *notes;
}

void LibraryNotes::add(Note n) {
    std::lock_guard<std::mutex> lk(m_lock);
    // The newest note of a box says what holds now.
    for (auto it = m_notes.begin(); it != m_notes.end(); ++it) {
        // A note without a MAC can only be matched by its whole text. A busy note replaces the
        // box's earlier busy note whatever its wording, but a conflict replaces only an identical
        // one, so a box can keep several conflicts.
        const bool same = n.mac_key.empty() ? it->text == n.text : it->mac_key == n.mac_key;
        if (same && it->busy == n.busy && (n.busy || it->text == n.text)) {
            m_notes.erase(it);
            break;
        }
    }
    // New notes go to the back, so the front one is the oldest.
    if (m_notes.size() >= kMaxNotes) m_notes.erase(m_notes.begin());
    m_notes.push_back(std::move(n));
}

bool LibraryNotes::feed(const char* text, size_t len) {
    if (text == nullptr) return true;
    std::string line(text, len);
    if (line.find(kBarrierPlace) != std::string::npos && line.find("assert(handle") != std::string::npos) {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            ++m_barriers_seen;
        }
        m_barrier_cv.notify_all();
        return false;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // After the "(<ms>) <function>: " start, the notes.
    const size_t start = line.find(": ");
    if (start == std::string::npos) return true;
    size_t pos = start + 2;
    while (pos < line.size()) {
        size_t end = line.find("; ", pos);
        if (end == std::string::npos) end = line.size();
        const std::string note = line.substr(pos, end - pos);
        // Without a further separator this lands beyond the end of the line and ends the loop.
        pos = end + 2;
        if (note.compare(0, 5, "port ") == 0 && note.find(kBusy) != std::string::npos) {
            Note n;
            n.busy = true;
            n.text = note;
            add(std::move(n));
            continue;
        }
        if (note.compare(0, 4, "box ") != 0) continue;
        const size_t mac_end = note.find(' ', 4);
        if (mac_end == std::string::npos) continue;
        Note n;
        n.mac_key = normalise_box_key(note.substr(4, mac_end - 4));
        n.text = note;
        const std::string rest = note.substr(mac_end);
        if (rest.compare(0, std::char_traits<char>::length(kBusy), kBusy) == 0) {
            n.busy = true;
            std::string tail = rest.substr(std::char_traits<char>::length(kBusy));
            if (tail.compare(0, 2, " (") == 0) {
                const size_t close = tail.find(')');
                if (close != std::string::npos) {
                    // For " (pid 4242) on X", close is 10, so the 8 characters from index 2 give
                    // "pid 4242" and the tail becomes " on X".
                    n.held.who = tail.substr(2, close - 2);
                    tail = tail.substr(close + 1);
                }
            }
            if (tail.compare(0, 4, " on ") == 0) n.held.port = tail.substr(4);
            add(std::move(n));
        } else if (rest.compare(0, std::char_traits<char>::length(kConflict), kConflict) == 0) {
            add(std::move(n));
        }
    }
    return true;
}

// Holds m_sync_lock for the whole wait, while the wait itself releases m_lock so that feed() can
// count the barrier. False means the time ran out and notes may still be on their way.
bool LibraryNotes::sync(int max_wait_ms) {
    std::lock_guard<std::mutex> one(m_sync_lock);
    const uint64_t want = ++m_barriers_sent;
    (void)kro_sdk_get_heart_rate(nullptr);  // logs one line, in order after every earlier one
    std::unique_lock<std::mutex> lk(m_lock);
    const bool seen = m_barrier_cv.wait_for(lk, std::chrono::milliseconds(max_wait_ms),
                                            [&] { return m_barriers_seen >= want; });
    // A barrier line that never came (the library's rate limit took it)
    // must not make the next sync return early.
    if (!seen) m_barriers_seen = want;
    return seen;
}

bool LibraryNotes::held(const std::string& mac_key, Held* out) const {
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto it = m_notes.rbegin(); it != m_notes.rend(); ++it) {
        // An empty key must not match, or it would find the ports whose box is unknown.
        if (it->busy && !mac_key.empty() && it->mac_key == mac_key) {
            *out = it->held;
            return true;
        }
    }
    return false;
}

std::vector<std::string> LibraryNotes::conflicts(const std::string& mac_key) const {
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<std::string> out;
    for (const Note& n : m_notes)
        if (!n.busy && n.mac_key == mac_key) out.push_back(n.text);
    return out;
}

std::vector<std::string> LibraryNotes::held_ports() const {
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<std::string> out;
    for (const Note& n : m_notes)
        if (n.busy && n.mac_key.empty()) out.push_back(n.text);
    return out;
}

std::string busy_text(const LibraryNotes::Held& h) {
    return "busy: held by another program" + (h.who.empty() ? std::string() : " (" + h.who + ")");
}

}  // namespace kro_cli
