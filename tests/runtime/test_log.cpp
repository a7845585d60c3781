/*
 * Runs the asynchronous logger end to end and checks the text that comes out of it. Logging calls
 * queue lines, a logger thread hands them to the installed print function, and the print functions
 * here store them in vectors. A test logs, has the queue flushed, then compares the stored copy.
 * The process-wide logger and g_lines are shared by the tests, so the fixture resets both around
 * each one. Locks guard what the print functions share with the test thread, and none may be held
 * while waiting for delivery.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wq_log.h"

namespace {

// Guards g_lines, which the logger's thread appends to while the test thread reads or clears it.
std::mutex g_mu;
std::vector<std::string> g_lines;

void capture(const char* text, size_t len) {
    std::lock_guard<std::mutex> lk(g_mu);
    // The length leaves out the terminator, so a print function may also treat the text as a C
    // string.
    EXPECT_EQ(text[len], '\0');
    g_lines.emplace_back(text, len);
}

// A print function that logs again: must not deadlock.
std::atomic<int> g_reentrant{0};
// Only the first call after g_reentrant is zeroed logs again; otherwise each inner line would
// cause another without end. capture has released g_mu by then.
void reentrant(const char* text, size_t len) {
    capture(text, len);
    if (g_reentrant.fetch_add(1) == 0) wq_log_out("from inside the print function\n");
}

class LogTest : public ::testing::Test {
protected:
    // The flush comes before the clear, so a line left over from earlier cannot turn up in g_lines
    // afterwards. Forgetting the places keeps repeats logged by one test from counting against the
    // next.
    void SetUp() override {
        AsyncLogger::get_ins().flush();
        AsyncLogger::get_ins().forget_places();
        std::lock_guard<std::mutex> lk(g_mu);
        g_lines.clear();
        AsyncLogger::get_ins().set_print_func(capture);
    }
    // Flushing first sends lines still queued to the test's own print function instead of standard
    // output.
    void TearDown() override {
        AsyncLogger::get_ins().flush();
        AsyncLogger::get_ins().set_print_func(nullptr);
    }
    // Flushes before taking g_mu: capture needs that mutex, so waiting for delivery while holding
    // it would deadlock. The copy holds everything since SetUp, not just the newest lines.
    std::vector<std::string> lines() {
        AsyncLogger::get_ins().flush();
        std::lock_guard<std::mutex> lk(g_mu);
        return g_lines;
    }
};

}  // namespace

TEST_F(LogTest, LengthLimitAndEmptyLines) {
    struct Case {
        size_t len;
        size_t delivered;
        int32_t ret;
    } cases[] = {{1, 1, 1}, {1023, 1023, 1023}, {1024, 1023, 1023}, {1500, 1023, 1023}};
    // Lines pile up over the cases, so only the last one is compared. With 1024 characters, 1023
    // arrive and 1023 is returned.
    for (const auto& c : cases) {
        std::string msg(c.len, 'x');
        EXPECT_EQ(wq_log_out("%s", msg.c_str()), c.ret);
        auto got = lines();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), msg.substr(0, c.delivered));
    }
    // An empty message returns 0 and adds no line at all.
    size_t before = lines().size();
    EXPECT_EQ(wq_log_out("%s", ""), 0);
    EXPECT_EQ(lines().size(), before);
}

TEST_F(LogTest, PrefixCarriesStampAndBareFunctionName) {
    WQ_LOG("hello %d\n", 7);
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    long long stamp = 0;
    char name[64] = {};
    int v = 0;
    // The scan set stops at the colon, and its width of 63 leaves room for the terminator in name.
    ASSERT_EQ(sscanf(got[0].c_str(), "(%lld) %63[^:]: hello %d", &stamp, name, &v), 3);
    EXPECT_STREQ(name, "TestBody");
    // The tolerance is in milliseconds, so the stamp may be up to a minute off.
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(get_cur_time_ms_stamp()), 60000.0);
    EXPECT_EQ(v, 7);
}

// Gives the returning assertion a function to leave: 5 comes back as 5, while 0 logs a line and
// yields -1.
static int ret_form(int x) {
    WQ_ASSERT_RET(x > 0, -1);
    return x;
}

TEST_F(LogTest, AssertionForms) {
    EXPECT_EQ(ret_form(5), 5);
    EXPECT_EQ(ret_form(0), -1);
    bool ran = false;
    WQ_ASSERT_STR(1 == 2, "");
    WQ_ASSERT_RUN(false, ran = true);
    EXPECT_TRUE(ran);
    auto got = lines();
    // ret_form(5) passes silently; ret_form(0) and the two failing assertions below it log one
    // line each.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("ret_form: file:"), std::string::npos);
    EXPECT_NE(got[0].find(" assert(x > 0, return -1)\n\n"), std::string::npos);
    EXPECT_NE(got[1].find(" assert_str(1 == 2, \"\")\n\n"), std::string::npos);
    EXPECT_NE(got[2].find(" assert(false, run ran = true)\n\n"), std::string::npos);
    try {
        THROW_(std::runtime_error, "tcp socket creat fail\n");
        FAIL();
    } catch (const std::runtime_error& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("test_log.cpp:"), std::string::npos);
        EXPECT_NE(what.find(":tcp socket creat fail\n"), std::string::npos);
    }
}

TEST_F(LogTest, OrderPerThreadIsKept) {
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) wq_log_out("%d %d\n", t, i);
        });
    // All producers must have finished before lines() flushes, or late lines would be missing from
    // the copy.
    for (auto& t : ts) t.join();
    auto got = lines();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& l : got) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(l.c_str(), "%d %d", &t, &i), 2);
        // Threads may interleave, but each one's numbers must rise by one: "0 0", "1 0", "0 1" is
        // fine, "0 1" before "0 0" is not.
        EXPECT_EQ(i, next[t]++);
    }
}

TEST_F(LogTest, SwitchingThePrintFunction) {
    wq_log_out("to capture\n");
    EXPECT_EQ(lines().size(), 1u);
    AsyncLogger::get_ins().set_print_func(nullptr);
    testing::internal::CaptureStdout();
    wq_log_out("to stdout\n");
    // Delivery happens on another thread, so the capture may only be read after a flush.
    AsyncLogger::get_ins().flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    EXPECT_EQ(lines().size(), 1u);
}

// Trace lines of the exported functions reach the print function in the
// form of every other line, "(<wall-clock ms>) <function>: " and the text,
// within the same 1023 characters; without a print function the text alone
// goes to standard output.
TEST_F(LogTest, TraceLinesHaveTheLogPrefixForThePrintFunctionOnly) {
    EXPECT_GT(wq_trace_out("start_acq", "start_acq run state %d\n", 0), 0);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    long long stamp = 0;
    char name[64] = {};
    char rest[64] = {};
    ASSERT_EQ(sscanf(got[0].c_str(), "(%lld) %63[^:]: %63[^\n]", &stamp, name, rest), 3) << got[0];
    EXPECT_STREQ(name, "start_acq");
    EXPECT_STREQ(rest, "start_acq run state 0");
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(get_cur_time_ms_stamp()), 60000.0);
    // The last scan stops before the newline, so its presence is checked separately.
    EXPECT_EQ(got[0].back(), '\n');

    const std::string text(1500, 'x');
    // The limit covers prefix and text together, so fewer than 1023 of the x characters fit.
    EXPECT_EQ(wq_trace_out("kro_sdk_connect", "%s", text.c_str()), 1023);
    got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].size(), 1023u);
    EXPECT_NE(got[1].find(") kro_sdk_connect: xxx"), std::string::npos);

    AsyncLogger::get_ins().set_print_func(nullptr);
    testing::internal::CaptureStdout();
    wq_trace_out("ListSerialPort", "net port start\n");
    // No flush precedes this read: the trace text must already be written when wq_trace_out
    // returns.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "net port start\n");
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(LogTest, PrintFunctionMayLog) {
    g_reentrant = 0;
    AsyncLogger::get_ins().set_print_func(reentrant);
    wq_log_out("outer\n");
    AsyncLogger::get_ins().flush();
    // The inner line is queued while the outer one is being delivered, so the first flush may not
    // cover it.
    AsyncLogger::get_ins().flush();
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "from inside the print function\n");
}

// A sink that does not keep up: the queue holds at most kQueueMaxLines, the
// oldest lines go first, and one line says how many went, in its place in
// the order.
namespace {
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
bool g_gate_entered = false;
// Reports that the logger's thread has arrived, then holds it until the test opens the gate.
// Waiting releases g_gate_mu, which lets the test set the flag.
void gated(const char* text, size_t len) {
    {
        std::unique_lock<std::mutex> lk(g_gate_mu);
        g_gate_entered = true;
        g_gate_cv.notify_all();
        g_gate_cv.wait(lk, [] { return g_gate_open; });
    }
    capture(text, len);
}
}  // namespace

TEST_F(LogTest, FullQueueDropsTheOldestAndSaysSo) {
    AsyncLogger& logger = AsyncLogger::get_ins();
    // The drop counter runs on across tests, so only its growth is compared.
    const uint64_t dropped_before = logger.dropped_total();
    logger.set_print_func(gated);
    wq_log_out("gate\n");
    {
        std::unique_lock<std::mutex> lk(g_gate_mu);
        // Once the sink holds "gate", that line is out of the queue. Without this wait it could
        // take up a place and be dropped itself, upsetting the counts below.
        ASSERT_TRUE(g_gate_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_gate_entered; }));
    }
    const int total = static_cast<int>(AsyncLogger::kQueueMaxLines) + 500;
    for (int i = 0; i < total; ++i) wq_log_out("%d\n", i);
    EXPECT_EQ(logger.queued(), AsyncLogger::kQueueMaxLines);
    EXPECT_EQ(logger.dropped_total() - dropped_before, 500u);
    {
        std::lock_guard<std::mutex> lk(g_gate_mu);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    const auto got = lines();
    logger.set_print_func(capture);
    // The full queue plus "gate" and the drop notice.
    ASSERT_EQ(got.size(), AsyncLogger::kQueueMaxLines + 2);
    EXPECT_EQ(got[0], "gate\n");
    long long stamp = 0;
    unsigned long long n = 0;
    ASSERT_EQ(sscanf(got[1].c_str(), "(%lld) logWorker: %llu log lines dropped, the output is too slow\n", &stamp, &n), 2)
        << got[1];
    EXPECT_EQ(n, 500u);
    // Numbers 0 to 499 were dropped, so got[2] is "500" and got[3] is "501".
    for (size_t i = 2; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(500 + i - 2) + "\n");
}

// Lines of one place beyond the burst are not delivered; once the window
// is over one line from that place counts them. Lines without the usual
// prefix belong to no place and are never limited (see OrderPerThreadIsKept).
TEST_F(LogTest, RepeatedLinesOfOnePlaceAreCounted) {
    constexpr int kLines = 200;
    for (int i = 0; i < kLines; ++i) WQ_LOG("same place %d\n", i);
    // Writes the usual prefix by hand, which makes "somewhere" a place with its own limit.
    for (int i = 0; i < kLines; ++i)
        wq_log_out("(%lld) %s: direct %d\n", static_cast<long long>(get_cur_time_ms_stamp()), "somewhere", i);
    // The counts arrive when the window is over (about a second).
    const int64_t end = get_cur_time_ms() + 10000;
    std::map<std::string, unsigned long long> suppressed;
    std::map<std::string, int> delivered;
    for (;;) {
        // lines() returns the whole history on each pass, so the tallies restart or lines would be
        // counted twice.
        suppressed.clear();
        delivered.clear();
        for (const auto& l : lines()) {
            char name[64] = {};
            unsigned long long n = 0;
            long long stamp = 0;
            // An ordinary line converts only two fields, since "same" or "direct" is not a number,
            // and falls through to the branches below.
            if (sscanf(l.c_str(), "(%lld) %63[^:]: %llu similar lines suppressed\n", &stamp, name, &n) == 3) {
                suppressed[name] += n;
            } else if (l.find("TestBody: same place ") != std::string::npos) {
                ++delivered["TestBody"];
            } else if (l.find("somewhere: direct ") != std::string::npos) {
                ++delivered["somewhere"];
            }
        }
        if ((suppressed.size() == 2) || get_cur_time_ms() > end) break;
        wq_sleep_ms(50);
    }
    for (const char* place : {"TestBody", "somewhere"}) {
        SCOPED_TRACE(place);
        EXPECT_LE(delivered[place], 2 * LogLimiter::kBurst);  // at most two windows' worth
        // Whatever was not delivered must appear in a count, so the two add up to 200.
        EXPECT_EQ(delivered[place] + suppressed[place], static_cast<unsigned long long>(kLines));
    }
}

// A logger of its own: its lines go to its own print function, in order,
// never to the process's; destroying it delivers every line still queued,
// even with the sink slower than the producer.
namespace {
std::mutex g_own_mu;
std::vector<std::string> g_own_lines;
void own_sink(const char* text, size_t len) {
    // 300 lines at 200 microseconds or more take at least 60 ms, far longer than queueing them.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> lk(g_own_mu);
    g_own_lines.emplace_back(text, len);
}
}  // namespace

TEST_F(LogTest, ALoggerOfItsOwnDeliversEverythingBeforeItIsGone) {
    constexpr int kLines = 300;
    {
        AsyncLogger own;
        own.set_print_func(own_sink);
        for (int i = 0; i < kLines; ++i) own.log(std::to_string(i) + "\n");
    }
    // Taken only after the inner scope has destroyed the logger; held earlier, it would block
    // own_sink and with it the final delivery.
    std::lock_guard<std::mutex> lk(g_own_mu);
    ASSERT_EQ(g_own_lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(g_own_lines[static_cast<size_t>(i)], std::to_string(i) + "\n");
    EXPECT_TRUE(lines().empty());  // the process's logger saw none of it
}
