// kro stream: every chosen box on the Lab Streaming Layer, until Ctrl-C.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "box_open.h"
#include "box_stream.h"
#include "commands.h"
#include "handle_info.h"
#include "lsl_outlets.h"
#include "platform.h"

namespace kro_cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDataTimeoutMs = 3000;
constexpr int kHeadWaitMs = 4000;            // at the start, for every head together
constexpr double kNameCheckS = 1.0;          // how long to look for streams of the same name
constexpr auto kStatusPeriod = std::chrono::seconds(5);
constexpr int kLoopWaitMs = 200;             // longest sleep of the main loop without events

// Runs fn(i) for every i on a thread of its own: connecting and starting
// each take about a second per box, and boxes do not wait for each other.
void for_each_parallel(size_t n, const std::function<void(size_t)>& fn) {
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t i = 0; i < n; ++i) threads.emplace_back(fn, i);
    for (std::thread& t : threads) t.join();
}

int64_t lsl_app_clock() { return lsl_clock_ms(); }

// What may hide a box that is there: another program (not a KroSDK one)
// holds its USB port, so it cannot even be asked who it is.
constexpr const char* kNotListedHint =
    "     A USB box that a program other than a KroSDK one has open cannot be asked who it is and is not "
    "listed: close that program.\n";

void print_missing(const FindManyResult& f, const CliIo& io) {
    if (f.seen.empty()) {
        std::fprintf(io.err,
                     "kro: no box found. Plug a box into this computer's USB port or make sure its hub is on this "
                     "network, then try again (or allow longer with --wait).\n%s",
                     kNotListedHint);
        print_held_ports(io);
        return;
    }
    std::fprintf(io.err, "kro: no box with MAC");
    for (const std::string& k : f.missing) std::fprintf(io.err, " %s", k.c_str());
    std::fprintf(io.err, "; found:");
    for (const BoxEntry& b : f.seen) std::fprintf(io.err, " %s", b.mac.c_str());
    std::fprintf(io.err, "\n     (run 'kro list' to see all boxes)\n%s", kNotListedHint);
    print_held_ports(io);
}

// Refuses names another program already publishes: a recorder could not
// tell the two streams apart.
bool names_free(const std::vector<BoxStream*>& boxes, const CliIo& io) {
    std::vector<std::string> names;
    for (const BoxStream* b : boxes)
        for (const OutletLayout& s : b->planned()) names.push_back(s.name);
    if (names.empty()) return true;
    const std::vector<ExistingStream> clash = streams_named(names, kNameCheckS);
    for (const ExistingStream& c : clash)
        std::fprintf(io.err,
                     "kro: an LSL stream named '%s' is already published (source id '%s', host %s); stop the "
                     "program that publishes it, then start kro stream again\n",
                     c.name.c_str(), c.source_id.c_str(), c.hostname.c_str());
    return clash.empty();
}

// Plans, checks and opens the outlets of the boxes whose head is ready, then
// starts their acquisitions. False when an outlet cannot be opened or a
// name is taken (message printed).
bool bring_up(const std::vector<BoxStream*>& ready, const CliIo& io, int* exit_code) {
    std::vector<BoxStream*> planned, fresh;
    for (BoxStream* b : ready) {
        if (b->has_outlets()) {  // a start that failed before: only start again
            planned.push_back(b);
            continue;
        }
        std::string why;
        if (!b->plan(&why)) {
            std::fprintf(io.err, "kro: cannot stream box %s: %s\n", b->box().mac.c_str(), why.c_str());
            continue;
        }
        planned.push_back(b);
        fresh.push_back(b);
    }
    if (!names_free(fresh, io)) {
        *exit_code = kExitFailure;
        return false;
    }
    for (BoxStream* b : fresh) {
        std::string why;
        if (!b->open_outlets(&why)) {
            std::fprintf(io.err, "kro: box %s: %s\n", b->box().mac.c_str(), why.c_str());
            *exit_code = kExitFailure;
            return false;
        }
    }
    std::vector<std::string> why(planned.size());
    std::vector<char> ok(planned.size(), 0);
    for_each_parallel(planned.size(), [&](size_t i) { ok[i] = planned[i]->start(&why[i]) ? 1 : 0; });
    for (size_t i = 0; i < planned.size(); ++i) {
        BoxStream* b = planned[i];
        if (!ok[i]) {
            std::fprintf(io.err, "kro: box %s: %s; will retry when its head is back\n", b->box().mac.c_str(),
                         why[i].c_str());
            continue;
        }
        std::fprintf(io.out, "streaming box %s:", b->box().mac.c_str());
        for (const OutletLayout& s : b->planned()) {
            if (s.rate > 0)
                std::fprintf(io.out, " '%s' (%zu ch, %g Hz)", s.name.c_str(), s.channels.size(), s.rate);
            else
                std::fprintf(io.out, " '%s'", s.name.c_str());
        }
        std::fprintf(io.out, "\n");
    }
    std::fflush(io.out);
    return true;
}

// Once outlets may exist the run ends here: every box is disconnected and
// the process ends. liblsl closes an outlet's consumer connections while
// their transfer threads may still be writing to them, which can crash the
// process when a consumer is connected; so the outlets are not torn down but
// end with the process, and their consumers see the connections close just
// as they would.
[[noreturn]] void leave(std::vector<std::unique_ptr<BoxStream>>& boxes, int exit_code) {
    // Disconnecting waits for each worker; do all at once.
    for_each_parallel(boxes.size(), [&](size_t i) { boxes[i]->disconnect(); });
    platform::end_process_now(exit_code);
}

}  // namespace

int cmd_stream(const CliOptions& o, const CliIo& io) {
    quiet_liblsl_log(o.verbose);
    std::FILE* stamp_log = nullptr;
    if (!o.stamp_log.empty()) {
        stamp_log = std::fopen(o.stamp_log.c_str(), "w");
        if (stamp_log == nullptr) {
            std::fprintf(io.err, "kro: cannot write the stamp log %s\n", o.stamp_log.c_str());
            return kExitFileError;
        }
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stamp_log_closer(
        stamp_log, [](std::FILE* f) { return f != nullptr ? std::fclose(f) : 0; });

    const FindManyResult f = find_boxes(o.box_keys, o.hub, o.wait_s, io);
    if (f.interrupted) {
        std::fprintf(io.err, "kro: interrupted while looking for boxes\n");
        return kExitInterrupted;
    }
    if (f.found.empty() || !f.missing.empty()) {
        print_missing(f, io);
        return kExitNoBox;
    }
    std::vector<BoxEntry> wanted = f.found;
    if (wanted.size() > kMaxStreamBoxes) {
        std::fprintf(io.err, "kro: %zu boxes found; streaming the first %zu\n", wanted.size(), kMaxStreamBoxes);
        wanted.resize(kMaxStreamBoxes);
    }

    // Connect every box at once; the library's clock is the LSL clock.
    std::vector<KroHandle*> handles(wanted.size(), nullptr);
    for_each_parallel(wanted.size(), [&](size_t i) { handles[i] = kro_sdk_connect(wanted[i].dev.mac, &lsl_app_clock); });
    Doorbell bell;
    std::vector<std::unique_ptr<BoxStream>> boxes;
    size_t busy = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (handles[i] == nullptr || !query_box_connected(handles[i])) {
            if (handles[i] != nullptr) {
                kro_sdk_disconnect(handles[i]);
                std::fprintf(io.err, "kro: box %s was found but does not answer\n", wanted[i].mac.c_str());
            } else {
                (void)report_open_failure(wanted[i], io);
            }
            ++busy;
            continue;
        }
        boxes.push_back(std::make_unique<BoxStream>(wanted[i], handles[i], kDataTimeoutMs, &bell));
        if (!boxes.back()->session_ok()) {
            std::fprintf(io.err, "kro: too many boxes in this process\n");
            return kExitFailure;
        }
    }
    // Boxes named on the command line must all be there; --all takes what opens.
    if (boxes.empty() || (busy > 0 && !o.all)) return kExitBoxBusy;

    // Heads: wait a little for all of them together.
    const auto head_deadline = Clock::now() + std::chrono::milliseconds(kHeadWaitMs);
    for (;;) {
        const bool all_ready =
            std::all_of(boxes.begin(), boxes.end(), [](const std::unique_ptr<BoxStream>& b) { return b->head_ready(); });
        if (all_ready || Clock::now() >= head_deadline) break;
        if (io.stop_requested()) return kExitInterrupted;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<BoxStream*> ready, waiting;
    for (auto& b : boxes) (b->head_ready() ? ready : waiting).push_back(b.get());
    if (ready.empty()) {
        std::fprintf(io.err,
                     "kro: no head is connected to %s: switch the head on and keep it near the box (or bind one to "
                     "the box)\n",
                     boxes.size() == 1 ? ("box " + boxes[0]->box().mac).c_str() : "any of the boxes");
        return kExitHeadNotConnected;
    }
    for (BoxStream* b : waiting)
        std::fprintf(io.err, "kro: box %s: no head connected yet; its streams appear when it connects\n",
                     b->box().mac.c_str());
    int exit_code = kExitOk;
    if (!bring_up(ready, io, &exit_code)) leave(boxes, exit_code);
    if (io.stop_requested()) leave(boxes, kExitInterrupted);

    std::fprintf(io.out, "publishing on the Lab Streaming Layer; Ctrl-C stops\n");
    std::fflush(io.out);
    auto next_status = Clock::now() + kStatusPeriod;
    while (!io.stop_requested()) {
        bell.wait(kLoopWaitMs);
        for (auto& b : boxes) b->drain(stamp_log);
        for (auto& b : boxes)
            for (const std::string& note : b->take_notes()) std::fprintf(io.err, "kro: %s\n", note.c_str());
        if (Clock::now() < next_status) continue;
        next_status += kStatusPeriod;
        // Boxes whose head arrived late, or whose start failed.
        std::vector<BoxStream*> late;
        for (auto& b : boxes)
            if (!b->streaming() && b->head_ready()) late.push_back(b.get());
        if (!late.empty() && !bring_up(late, io, &exit_code)) break;
        for (auto& b : boxes) std::fprintf(io.out, "%s\n", b->status_line().c_str());
        if (stamp_log != nullptr) std::fflush(stamp_log);
        std::fflush(io.out);
    }
    for (auto& b : boxes) b->stop();
    for (auto& b : boxes) b->drain(stamp_log);
    for (auto& b : boxes)
        for (const std::string& note : b->take_notes()) std::fprintf(io.err, "kro: %s\n", note.c_str());
    for (auto& b : boxes) std::fprintf(io.out, "%s\n", b->status_line().c_str());
    std::fflush(io.out);
    leave(boxes, exit_code != kExitOk ? exit_code : kExitInterrupted);
}

}  // namespace kro_cli
