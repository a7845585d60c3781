// What the library's log says about boxes the tool cannot simply use: boxes
// another program holds, and boxes that answered on more than one port. The
// tool's print function hands every library line to feed(); the listing and
// the messages of the commands read the notes back. The forms are the
// library's documented ones:
//   box <MAC> busy: held by another program[ (<who>)] on <port>
//   port <port> busy: held by another program[ (<who>)]   (box not known)
//   box <MAC> conflict: answered on <port>, kept on <port>
//   box <MAC> conflict: answered on <port>, none used until only one answers
// (several per line, separated by "; ").
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kro_cli {

class LibraryNotes {
public:
    // Boxes remembered at most (a listing shows far fewer).
    static constexpr size_t kMaxNotes = 1024;

    struct Held {
        std::string who;   // "pid 4242", the hub's word, or empty
        std::string port;
    };

    // The process's notes, fed by the tool's print function.
    static LibraryNotes& process();

    // One library log line (any line; those without notes are ignored).
    // False for the tool's own barrier line (see sync()), which is no one's
    // business but the tool's.
    bool feed(const char* text, size_t len);

    // Waits until every line the library logged before this call has been
    // fed, or max_wait_ms: the library's log reaches the tool on a thread of
    // its own, a moment after the call that wrote a line returned. The
    // barrier is a line the library documents: a null handle logs one.
    bool sync(int max_wait_ms);

    // Whether box `mac_key` (normalised, see normalise_box_key) is held by
    // another program, and by whom.
    bool held(const std::string& mac_key, Held* out) const;
    // The conflict notes of box `mac_key`, as the library wrote them.
    std::vector<std::string> conflicts(const std::string& mac_key) const;
    // Ports another program holds for a box this process could not learn,
    // as the library wrote them ("port ... busy: ...").
    std::vector<std::string> held_ports() const;

private:
    struct Note {
        std::string mac_key;  // empty: a held port whose box is not known
        bool busy = false;
        Held held;
        std::string text;
    };
    void add(Note n);

    mutable std::mutex m_lock;
    std::condition_variable m_barrier_cv;
    uint64_t m_barriers_seen = 0;  // guarded by m_lock
    uint64_t m_barriers_sent = 0;  // guarded by m_sync_lock
    std::mutex m_sync_lock;        // one sync() at a time
    std::vector<Note> m_notes;
};

// "busy: held by another program" and, when known, " (<who>)".
std::string busy_text(const LibraryNotes::Held& h);

}  // namespace kro_cli
