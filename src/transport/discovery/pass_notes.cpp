#include "pass_notes.h"

#include "wq_log.h"
#include "wq_time.h"

namespace {

std::string busy_text(const std::string& who) {
    return "busy: held by another program" + (who.empty() ? std::string() : " (" + who + ")");
}

}  // namespace

void PassNotes::held(const std::string& mac_text, const std::string& port, const std::string& who) {
    m_notes.push_back("box " + mac_text + " " + busy_text(who) + " on " + port);
}

void PassNotes::held_unknown(const std::string& port, const std::string& who) {
    m_notes.push_back("port " + port + " " + busy_text(who));
}

void PassNotes::conflict(const std::string& mac_text, const std::string& port, const std::string& kept) {
    m_notes.push_back("box " + mac_text + " conflict: answered on " + port +
                      (kept.empty() ? std::string(", none used until only one answers") : ", kept on " + kept));
}

void PassNotes::log() const {
    std::string line;
    auto flush = [&] {
        if (line.empty()) return;
        wq_log_out("(%lld) %s: %s\n\n", static_cast<long long>(get_cur_time_ms_stamp()), "update_all_devices",
                   line.c_str());
        line.clear();
    };
    for (const std::string& n : m_notes) {
        if (!line.empty() && line.size() + 2 + n.size() > kLineMax) flush();
        if (!line.empty()) line += "; ";
        line += n.substr(0, kLineMax);
    }
    flush();
}
