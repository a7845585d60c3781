// kro record: acquisition from one box into an EDF+/BDF+/CSV file, with the
// library's statistics in a JSON file beside it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <sys/stat.h>

#include "box_open.h"
#include "commands.h"
#include "handle_info.h"
#include "record_report.h"
#include "record_session.h"
#include "stream_assembler.h"

namespace kro_cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDataTimeoutMs = 3000;
constexpr int kHeadWaitMs = 4000;
constexpr double kFirstDataWaitS = 10;  // after start, before giving up

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Before touching the box: the output file can be created (or replaced with
// --force) and so can the report beside it.
bool check_output(const std::string& path, bool force, std::string* why) {
    // "rec.edf" gives ".", "/rec.edf" gives "/", and "data/run/rec.edf" gives "data/run".
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "the folder " + dir + " does not exist";
        return false;
    }
    if (::access(dir.c_str(), W_OK) != 0) {
        *why = "no permission to write in " + dir;
        return false;
    }
    // The recording and its report get the same tests, so an old report alone is enough to require
    // --force. The folder test comes before the force test because --force cannot replace a
    // folder.
    for (const std::string& p : {path, report_path_for(path)}) {
        if (!exists(p)) continue;
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *why = p + " is a folder";
            return false;
        }
        if (!force) {
            *why = p + " already exists (add --force to overwrite it)";
            return false;
        }
        if (::access(p.c_str(), W_OK) != 0) {
            *why = "no permission to overwrite " + p;
            return false;
        }
    }
    return true;
}

// One line, rewritten in place, while recording on a terminal.
class Progress {
public:
    explicit Progress(const CliIo& io) : m_io(io) {}
    void show(double elapsed_s, const AssemblerStats& s, const char* note) {
        if (!m_io.out_is_tty) return;
        const auto now = Clock::now();
        // Redraws at most every 200 ms, however often the loop calls; the first call always draws
        // on a terminal.
        if (m_shown && now - m_last < std::chrono::milliseconds(200)) return;
        m_last = now;
        // This is the average since the start of the data: 2500 samples in 10 s show as 250 Hz. In
        // the first half second the divisor is too small for a useful figure, so 0 is shown.
        const double rate = elapsed_s > 0.5 ? static_cast<double>(s.eeg_samples) / elapsed_s : 0.0;
        std::fprintf(m_io.out, "\r  %7.1f s  %9lld samples  %6.1f Hz  lost %lld  %-24s", elapsed_s,
                     static_cast<long long>(s.eeg_samples), rate, static_cast<long long>(s.filled_packets), note);
        std::fflush(m_io.out);
        m_shown = true;
    }
    void clear() {
        if (!m_shown) return;
        // The blanks must cover the longest line show() prints: 74 characters plus the digits of
        // the loss count.
        std::fprintf(m_io.out, "\r%90s\r", "");
        std::fflush(m_io.out);
        m_shown = false;
    }

private:
    const CliIo& m_io;
    bool m_shown = false;
    Clock::time_point m_last{};
};

// Why the acquisition loop ended. The reason goes into the report as text and, together with
// whether a file was started, decides the exit code.
enum class StopReason { duration, interrupted, no_data, file_error, box_lost };

const char* reason_text(StopReason r) {
    switch (r) {
        case StopReason::duration: return "duration reached";
        case StopReason::interrupted: return "interrupted";
        case StopReason::no_data: return "no data from the head";
        case StopReason::file_error: return "file error";
        case StopReason::box_lost: return "box lost";
    }
    return "";
}

struct LoopState {
    bool head_connected = true;
    bool box_connected = true;
    bool stopped = false;  // the library reported the recording stopped
    bool timed_out = false;
    // Points only at string literals, so it stays valid without being owned.
    const char* note = "";
};

// Feeds the events into the assembler; false when the file failed.
bool feed(std::vector<RecordEvent>& events, StreamAssembler& a, LoopState& st) {
    bool ok = true;
    for (RecordEvent& e : events) {
        if (auto* b = std::get_if<DataBlock>(&e)) {
            // Only real data clears the note. A filled block stands in for lost packets, so it
            // does not show that the head is sending again.
            if (!b->filled) {
                st.timed_out = false;
                st.note = "";
            }
            // on_block stands before "&& ok" so that it still runs after an earlier failure; the
            // other order would skip the remaining blocks of the batch.
            ok = a.on_block(*b) && ok;
        } else if (auto* t = std::get_if<TriggerEvent>(&e)) {
            a.on_trigger(*t);
        } else if (auto* l = std::get_if<LossEvent>(&e)) {
            a.on_loss(*l);
        } else if (auto* s = std::get_if<StateEvent>(&e)) {
            switch (*s) {
                case StateEvent::head_connected: st.head_connected = true; st.note = ""; break;
                case StateEvent::head_disconnected: st.head_connected = false; st.note = "head disconnected"; break;
                case StateEvent::box_connected: st.box_connected = true; break;
                case StateEvent::box_disconnected: st.box_connected = false; st.note = "box lost"; break;
                case StateEvent::record_stopped: st.stopped = true; break;
                case StateEvent::data_timeout: st.timed_out = true; st.note = "no data"; break;
                case StateEvent::record_started: break;
            }
        }
    }
    return ok;
}

std::unique_ptr<SignalSink> make_sink(const CliOptions& o, const HandleDescription& d) {
    // CSV output takes no header details, so the device description is used only for EDF and BDF.
    if (o.format == FileFormat::csv) return make_csv_sink(o.out);
    FileMeta meta;
    // The header's recording field holds about 66 characters in all.
    meta.equipment = "box " + d.box_mac;
    if (!d.head_mac.empty()) meta.recording_additional = "head " + d.head_mac;
    return make_edf_sink(o.out, o.format == FileFormat::bdf, meta);
}

}  // namespace

// Runs in a fixed order: check the output paths, open the box, wait for the head, start, collect
// events, stop, drain, close the file, write the report. Whatever can fail without the box is
// tested first, and the reason for stopping is kept in one variable until the end, where it is
// turned into a message and an exit code.
int cmd_record(const CliOptions& o, const CliIo& io) {
    std::string why;
    if (!check_output(o.out, o.force, &why)) {
        std::fprintf(io.err, "kro: cannot write the recording: %s\n", why.c_str());
        return kExitFileError;
    }
    const OpenedBox opened = open_box(o, io);
    if (opened.handle == nullptr) return opened.exit_code;
    HandleGuard guard(opened.handle);
    KroHandle* h = opened.handle;

    if (!query_box_connected(h)) {
        std::fprintf(io.err, "kro: box %s does not answer (unplug and replug it)\n", opened.box.mac.c_str());
        return kExitBoxBusy;
    }
    // false can mean a timeout or Ctrl-C, so the stop flag is tested before the head is blamed.
    if (!wait_head_ready(h, kHeadWaitMs, io.stop)) {
        if (io.stop_requested()) return kExitInterrupted;
        std::fprintf(io.err,
                     "kro: the head of box %s is not connected: switch the head on and keep it near the box "
                     "(or bind one to the box)\n",
                     opened.box.mac.c_str());
        return kExitHeadNotConnected;
    }
    const HandleDescription device = describe_handle(h);
    RecordingLayout layout;
    if (!make_layout(read_channel_params(h), &layout, &why)) {
        std::fprintf(io.err, "kro: cannot record from box %s: %s\n", opened.box.mac.c_str(), why.c_str());
        return kExitFailure;
    }

    // Ownership of the handle passes from the guard to the session, and the guard does nothing
    // from here on. h stays a plain copy for the SDK calls below and may be used only until
    // session.disconnect().
    RecordSession session(guard.take(), kDataTimeoutMs);
    if (!session.active()) {
        std::fprintf(io.err, "kro: another recording is running in this process\n");
        return kExitFailure;
    }
    std::unique_ptr<SignalSink> sink = make_sink(o, device);
    // The length is rounded to whole records, but to at least one: with records of 1 s, 2.4 s
    // gives 2 records and 0.2 s gives 1 instead of 0. That matters because 0 is what is passed
    // when no length was requested.
    const int64_t max_records =
        o.seconds > 0 ? std::max<int64_t>(1, std::llround(o.seconds / layout.record_s)) : 0;
    // The assembler works on the sink owned above, which is declared first and so is destroyed
    // after it.
    StreamAssembler assembler(layout, *sink, max_records);

    // Last look at the stop flag before the acquisition starts.
    if (io.stop_requested()) {
        std::fprintf(io.err, "kro: interrupted before recording; no file written\n");
        return kExitInterrupted;
    }
    if (kro_sdk_start_acq(h) != e_kro_sdk_ok) {
        // The connection state separates a head that dropped out since the wait from a box that
        // would not start, as the two give different exit codes.
        if (!kro_sdk_get_record_conn_state(h)) {
            std::fprintf(io.err, "kro: the head of box %s disconnected; nothing recorded\n", opened.box.mac.c_str());
            return kExitHeadNotConnected;
        }
        std::fprintf(io.err, "kro: box %s refused to start the acquisition (is it still plugged in?)\n",
                     opened.box.mac.c_str());
        return kExitFailure;
    }

    Progress progress(io);
    LoopState st;
    StopReason reason = StopReason::duration;
    // Two clocks are kept: started limits the wait for the first data, while first_data is the
    // base for progress and for the overall time limit.
    const auto started = Clock::now();
    Clock::time_point first_data{};
    bool have_data = false;
    for (;;) {
        std::vector<RecordEvent> events = session.queue().wait_pop(100);
        // The order of the checks decides which reason wins: a file error comes first, then
        // completion, then Ctrl-C. A Ctrl-C that arrives along with the last record therefore
        // still counts as a finished recording.
        if (!feed(events, assembler, st)) {
            reason = StopReason::file_error;
            break;
        }
        if (!have_data && assembler.started()) {
            have_data = true;
            first_data = Clock::now();
        }
        if (assembler.done()) {
            reason = StopReason::duration;
            break;
        }
        if (io.stop_requested()) {
            reason = StopReason::interrupted;
            break;
        }
        // Losing the box ends the loop only before the first data. Later it just changes the note,
        // and the loop goes on until the recording is done, Ctrl-C is pressed or the time limit
        // below is reached.
        if (!st.box_connected && !have_data) {
            reason = StopReason::box_lost;
            break;
        }
        if (!have_data && seconds_since(started) > kFirstDataWaitS) {
            reason = StopReason::no_data;
            break;
        }
        // Data that stopped for good: give up a while after the requested
        // length has passed on the clock.
        if (have_data && o.seconds > 0 && seconds_since(first_data) > o.seconds + std::max(5.0, o.seconds * 0.1)) {
            reason = StopReason::no_data;
            break;
        }
        progress.show(have_data ? seconds_since(first_data) : 0.0, assembler.stats(), st.note);
    }

    // Stop, then take what the worker still delivers until it reports the
    // recording closed, so that the statistics below are complete.
    kro_sdk_stop_acq(h);
    const auto stop_deadline = Clock::now() + std::chrono::milliseconds(3000);
    // Skipped when no data came, as there is nothing to complete. The deadline keeps a missing
    // stop event from holding the program for more than about 3 s.
    while (have_data && !st.stopped && Clock::now() < stop_deadline) {
        std::vector<RecordEvent> events = session.queue().wait_pop(50);
        // A write failure during the drain replaces the earlier reason, so the command cannot
        // report success for a damaged file.
        if (!feed(events, assembler, st)) reason = StopReason::file_error;
    }
    progress.clear();

    const bool wrote_file = assembler.started();
    // Must follow the last feed(), and the report must follow it, so that the figures describe the
    // closed file.
    const bool closed_ok = assembler.finish();
    if (!closed_ok) reason = StopReason::file_error;

    RecordReport report;
    report.file = o.out;
    report.format = sink->format_label();
    report.device = device;
    report.layout = layout;
    report.stats = assembler.stats();
    report.events = assembler.annotations();
    report.annotations_dropped = assembler.annotations_dropped();
    report.duration_s = assembler.duration_s();
    report.requested_s = o.seconds;
    report.stop_reason = reason_text(reason);
    // These three queries need the live handle, so they come before the session disconnects.
    report.acq_start_time_ms = kro_sdk_get_acq_start_time(h);
    report.sample_rate_json = kro_sdk_get_record_sample_rate(h);
    report.pkg_lost_json = kro_sdk_get_record_pkg_lost(h);
    session.disconnect();

    if (reason == StopReason::file_error) {
        std::fprintf(io.err, "kro: cannot write the recording: %s\n", assembler.error().c_str());
        return kExitFileError;
    }
    // Without data the loop can have ended only by Ctrl-C, loss of the box or the first-data
    // limit; the last is the default case.
    if (!wrote_file) {
        switch (reason) {
            case StopReason::interrupted:
                std::fprintf(io.err, "kro: interrupted before any data arrived; no file written\n");
                return kExitInterrupted;
            case StopReason::box_lost:
                std::fprintf(io.err, "kro: box %s was lost before any data arrived; no file written\n",
                             opened.box.mac.c_str());
                return kExitBoxBusy;
            default:
                std::fprintf(io.err,
                             "kro: the head of box %s sent no data within %.0f s; no file written (is the head "
                             "switched on and near the box?)\n",
                             opened.box.mac.c_str(), kFirstDataWaitS);
                return kExitHeadNotConnected;
        }
    }

    const std::string report_path = report_path_for(o.out);
    // On failure why holds the reason for the message below. Exit code 6 is then returned even
    // after Ctrl-C or a loss of data, although the recording itself is kept.
    const bool report_ok = write_record_report(report_path, report, &why);
    const AssemblerStats& s = report.stats;
    std::fprintf(io.out, "Recorded %.1f s from box %s to %s (%s, %d EEG + %d accelerometer channels)\n",
                 report.duration_s, device.box_mac.c_str(), o.out.c_str(), report.format.c_str(), layout.eeg_channels,
                 layout.acc_channels);
    std::fprintf(io.out, "  lost packets: %lld (zero-filled)  triggers: %lld\n", static_cast<long long>(s.filled_packets),
                 static_cast<long long>(s.triggers));
    if (report_ok) std::fprintf(io.out, "  statistics: %s\n", report_path.c_str());
    std::fflush(io.out);
    if (report.annotations_dropped > 0)
        std::fprintf(io.err, "kro: warning: %zu events did not fit into the file; all are listed in %s\n",
                     report.annotations_dropped, report_path.c_str());
    if (!report_ok) {
        std::fprintf(io.err, "kro: the recording is complete, but %s\n", why.c_str());
        return kExitFileError;
    }
    // Loss of the box needs no case here, because that reason is set only before data arrives, and
    // file errors have already returned.
    switch (reason) {
        case StopReason::interrupted:
            std::fprintf(io.err, "kro: interrupted; the file is complete up to that point\n");
            return kExitInterrupted;
        case StopReason::no_data:
            // With data in the file, this reason comes only from the overall time limit, so
            // o.seconds is above 0 here.
            std::fprintf(io.err, "kro: the head stopped sending data; the file holds %.1f of %.1f s\n",
                         report.duration_s, o.seconds);
            return kExitHeadNotConnected;
        default: return kExitOk;
    }
}

}  // namespace kro_cli
