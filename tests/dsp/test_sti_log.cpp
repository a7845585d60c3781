// The optional stimulation log: header, decision lines, volume lines, and the
// diagnostics around opening and closing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sws_test_support.h"
#include "wq_log.h"
#include "wq_time.h"

namespace {

// Guards g_lines, which the logger fills through capture while the test reads it.
std::mutex g_mu;
std::vector<std::string> g_lines;

// Copies by length, so the text needs no terminator and need not outlive the call.
void capture(const char* text, size_t len) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.emplace_back(text, len);
}

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits off the header (through "sti_volume:...\n") and returns the lines after it.
std::vector<std::string> lines_after_header(const std::string& text, std::string* header) {
    const std::string end = "sti_volume:0\n";
    const size_t pos = text.find(end);
    // Without a complete header the result is empty and *header stays untouched.
    if (pos == std::string::npos) return {};
    *header = text.substr(0, pos + end.size());
    std::vector<std::string> out;
    std::istringstream rest(text.substr(pos + end.size()));
    for (std::string l; std::getline(rest, l);) out.push_back(l + "\n");
    return out;
}

// The number after `prefix` when `line` is exactly prefix + digits + suffix.
long long number_in(const std::string& line, const std::string& prefix, const std::string& suffix) {
    if (line.compare(0, prefix.size(), prefix) != 0) return -1;
    // Demands at least one character between prefix and suffix, so the two cannot overlap in a
    // short line.
    if (line.size() < prefix.size() + suffix.size() + 1) return -1;
    if (line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) return -1;
    const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // Refusing signs keeps -1 free to mean "no match".
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(digits);
}

// Formats a time in whole seconds the way the header does; the result is 17 characters long.
std::string date_at(int64_t stamp_ms) {
    const struct tm t = wq_get_tm(stamp_ms / 1000, 8);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y%m%d %H:%M:%S", &t);
    return buf;
}

// Everything after the date. Its last line is also the end mark that lines_after_header searches
// for, so the two must change together.
const char* const kHeaderBody =
    " DSP Version: 24032900,-----------\n"
    "swc_up_max: 890.000000\n"
    "swc_up_min: 36.000000\n"
    "swc_down_max: -36.000000\n"
    "swc_down_min: -840.000000\n"
    "sws_t1_max: 1500.000000\n"
    "sws_t1_min: 200.000000\n"
    "sws_t2_max: 900.000000\n"
    "sws_t2_min: 20.000000\n"
    "zero_th: 0.300000\n"
    "sti_pos: 0.500000\n"
    "stimulate_interval: 1.075000\n"
    "sti_volume:0\n";

// Adds a private directory and a captured logger to the still-head detector of the base fixture.
class StiLogTest : public DetectorFixture {
protected:
    void SetUp() override {
        DetectorFixture::SetUp();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // path is valid only afterwards.
        std::string tmpl = ::testing::TempDir() + "sti_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // Delivers lines still pending from earlier tests before the list is cleared and capture
        // installed, so they are not counted here.
        AsyncLogger::get_ins().flush();
        AsyncLogger::get_ins().forget_places();
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_lines.clear();
        }
        AsyncLogger::get_ins().set_print_func(capture);
    }
    void TearDown() override {
        // The detector goes first: deleting it closes its file, and the flush then passes its last
        // messages to capture before the callback and the directory are removed.
        det.reset();
        AsyncLogger::get_ins().flush();
        AsyncLogger::get_ins().set_print_func(nullptr);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void start(const std::string& path) { sws_detector_start(det.get(), c_str_view(path.c_str()), 0); }
    // Log lines that end with `suffix`.
    int logged(const std::string& suffix) {
        // Flushing has to come before taking the lock, because capture needs the same mutex to
        // deliver pending lines.
        AsyncLogger::get_ins().flush();
        std::lock_guard<std::mutex> lk(g_mu);
        int n = 0;
        for (const std::string& l : g_lines) {
            if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
        }
        return n;
    }

    std::string dir;
};

TEST_F(StiLogTest, HeaderDecisionsAndVolumeLines) {
    const std::string path = dir + "/sti.log";
    // The two readings enclose the moment the header is dated.
    const int64_t before = get_cur_time_ms_stamp();
    start(path);
    const int64_t after = get_cur_time_ms_stamp();
    EXPECT_EQ(logged(std::string(kHeaderBody) + "\n"), 1);  // the header is logged too

    // Three full waves of 500 samples and a bit more. Single-sample packets make the recorded
    // point index that of the deciding sample.
    const std::vector<uint16_t> raw = sine_raw(1600, 500, 500);
    feed({raw.begin(), raw.begin() + 1000}, 1);  // decided near 488
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(logged(" sws_detector_process: sw find\n"), 1);
    // The clock stood still during the first 1000 samples, so the second wave brought no further
    // request. Moving it on allows the next decision.
    clock.now += 4000;
    feed({raw.begin() + 1000, raw.end()}, 1, 2);  // stage 2: withheld near 1488
    // 32768 is zero in offset-binary form, so these samples add no wave.
    const std::vector<uint16_t> quiet(10, 32768);
    sws_detector_process(det.get(), quiet.data(), 10, 0, 5);
    // Taken before the next call moves the index on; the volume line carries the index reached at
    // the end of its packet.
    const int64_t volume_point = det->pointIndex;
    sws_detector_process(det.get(), quiet.data(), 10, 0, 5);  // unchanged: no line
    sws_detector_reset(det.get());                             // closes the log
    EXPECT_EQ(logged(" sws_detector_reset: sti log close\n"), 1);
    // A changed volume would add a fourth line if the log were still open.
    sws_detector_process(det.get(), quiet.data(), 10, 0, 7);  // no log any more

    std::string header;
    const std::vector<std::string> lines = lines_after_header(read_file(path), &header);
    // "----------" + "YYYYmmdd HH:MM:SS" + the fixed rest.
    ASSERT_EQ(header.size(), 10 + 17 + std::string(kHeaderBody).size()) << header;
    EXPECT_EQ(header.substr(0, 10), "----------");
    EXPECT_EQ(header.substr(27), kHeaderBody);
    bool date_ok = false;
    // Tries each second from one before to one after the start, since the header has no
    // milliseconds and a second may turn over in between.
    for (int64_t t = before - 1000; t <= after + 1000; t += 1000) date_ok |= header.substr(10, 17) == date_at(t);
    EXPECT_TRUE(date_ok) << header.substr(10, 17);

    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "point count: " + std::to_string(rec.calls[0].point_index) + "\t\tstim count: (0)1\n");
    const long long withheld = number_in(lines[1], "NoSti,Stage:2,point count: ", "\n");
    // Two periods of 500 samples lie between the request and the withheld decision. A malformed
    // line yields -1 and fails here too.
    EXPECT_NEAR(static_cast<double>(withheld - rec.calls[0].point_index), 1000.0, 1.0) << lines[1];
    EXPECT_EQ(lines[2], "StiVolume:5,point count: " + std::to_string(volume_point) + "\n");
}

// The first window after a reset counts as moving, so 120 windows leave 119 still ones, one fewer
// than the fixture normally provides. Waves are still found, but each is logged instead of
// stimulated.
TEST_F(StiLogTest, MovingHeadWritesOnlyNoStiLines) {
    const std::string path = dir + "/moving.log";
    sws_detector_reset(det.get());
    make_still(120);  // 119 still windows
    start(path);
    const std::vector<uint16_t> raw = sine_raw(2600, 500, 500);
    for (int wave = 0; wave < 5; ++wave) {
        // Without this step the decision spacing would suppress the later waves and their lines.
        clock.now += 4000;
        feed({raw.begin() + 500 * wave, raw.begin() + 500 * (wave + 1) + (wave == 4 ? 100 : 0)}, 1);
    }
    // Deleting by hand closes the file before it is read; release() leaves the pointer empty, so
    // TearDown does not delete twice.
    sws_detector_del(det.release());
    EXPECT_TRUE(rec.calls.empty());
    std::string header;
    const std::vector<std::string> lines = lines_after_header(read_file(path), &header);
    ASSERT_EQ(lines.size(), 5u);
    // Starting at -1 makes an unparsable line fail the comparison below as well.
    long long last = -1;
    for (const std::string& l : lines) {
        const long long point = number_in(l, "NoSti,Stage:0,point count: ", "\n");
        EXPECT_GT(point, last) << l;
        last = point;
    }
}

// The parent directory does not exist, so opening fails. The detector must still stimulate, and
// its reset must not report closing a log it never had.
TEST_F(StiLogTest, UnopenablePathIsReportedAndProcessingGoesOn) {
    start(dir + "/missing/sti.log");
    EXPECT_EQ(det->sti_log_file, nullptr);
    EXPECT_EQ(logged(" sws_detector_start: not creat sti log\n"), 1);
    feed(sine_raw(1000, 500, 500), 1);
    EXPECT_EQ(rec.calls.size(), 1u);
    sws_detector_reset(det.get());
    EXPECT_EQ(logged(" sws_detector_reset: sti log close\n"), 0);
}

// An empty string and a null view are treated alike, and each reports that no log was created.
TEST_F(StiLogTest, EmptyPathOpensNothing) {
    sws_detector_start(det.get(), c_str_view(""), 0);
    sws_detector_start(det.get(), c_str_view_null(), 0);
    EXPECT_EQ(det->sti_log_file, nullptr);
    EXPECT_EQ(logged(" sws_detector_start: not creat sti log\n"), 2);
}

// The second file starts with old content to show that opening truncates rather than appends.
TEST_F(StiLogTest, StartingAgainClosesTheOldLogAndTruncatesTheNew) {
    const std::string first = dir + "/a.log";
    const std::string second = dir + "/b.log";
    {
        std::ofstream old(second);
        old << "left over from before\n";
    }
    start(first);
    feed(sine_raw(1000, 500, 500), 1);
    start(second);
    // Both files are read while the detector is still running, so the old log must be closed and
    // the new header written out by the time start returns.
    EXPECT_NE(read_file(first).find("stim count: (0)1\n"), std::string::npos);
    const std::string b = read_file(second);
    EXPECT_EQ(b.find("left over"), std::string::npos);
    // rfind with position 0 matches only at the very beginning, so nothing may precede the header.
    EXPECT_EQ(b.rfind("----------", 0), 0u);
}

}  // namespace
