// What a discovery pass tells the log about boxes it could not simply
// record: ports another program holds, and boxes that answered on more than
// one port. Collected over the pass and written as few lines as fit, so
// that a pass over many such ports neither floods the log nor loses notes
// to its rate limit. Every note has one of these forms, which the kro tool
// reads back to mark its listing:
//   box <MAC> busy: held by another program[ (<who>)] on <port>
//   port <port> busy: held by another program[ (<who>)]
//   box <MAC> conflict: answered on <port>, kept on <port>
//   box <MAC> conflict: answered on <port>, none used until only one answers
#pragma once
#include <string>
#include <vector>

class PassNotes {
public:
    // Longest line written (the logger takes 1023 characters).
    static constexpr size_t kLineMax = 900;

    void held(const std::string& mac_text, const std::string& port, const std::string& who);
    void held_unknown(const std::string& port, const std::string& who);
    // kept: the port that keeps the box; empty when none does.
    void conflict(const std::string& mac_text, const std::string& port, const std::string& kept);

    // Writes the notes as lines of the pass ("update_all_devices").
    void log() const;

private:
    std::vector<std::string> m_notes;
};
