// The optional stimulation log: header, decision lines, volume lines, and the
// diagnostics around opening and closing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sws_test_support.h"
#include "wq_log.h"
#include "wq_time.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;

void capture(const char* text, size_t len) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.emplace_back(text, len);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string date_at(int64_t stamp_ms) {
    const struct tm t = wq_get_tm(stamp_ms / 1000, 8);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y%m%d %H:%M:%S", &t);
    return buf;
}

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

class StiLogTest : public DetectorFixture {
protected:
    void SetUp() override {
        DetectorFixture::SetUp();
        std::string tmpl = ::testing::TempDir() + "sti_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        AsyncLogger::get_ins().flush();
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_lines.clear();
        }
        AsyncLogger::get_ins().set_print_func(capture);
    }
    void TearDown() override {
        det.reset();
        AsyncLogger::get_ins().flush();
        AsyncLogger::get_ins().set_print_func(nullptr);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void start(const std::string& path) { sws_detector_start(det.get(), c_str_view(path.c_str()), 0); }
    // Log lines that end with `suffix`.
    int logged(const std::string& suffix) {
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
    const int64_t before = get_cur_time_ms_stamp();
    start(path);
    const int64_t after = get_cur_time_ms_stamp();
    EXPECT_EQ(logged(std::string(kHeaderBody) + "\n"), 1);  // the header is logged too

    const std::vector<uint16_t> raw = sine_raw(1600, 500, 500);
    feed({raw.begin(), raw.begin() + 1000}, 1);  // decided near 488
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(logged(" sws_detector_process: sw find\n"), 1);
    clock.now += 4000;
    feed({raw.begin() + 1000, raw.end()}, 1, 2);  // stage 2: withheld near 1488
    const std::vector<uint16_t> quiet(10, 32768);
    sws_detector_process(det.get(), quiet.data(), 10, 0, 5);
    const int64_t volume_point = det->pointIndex;
    sws_detector_process(det.get(), quiet.data(), 10, 0, 5);  // unchanged: no line
    sws_detector_reset(det.get());                             // closes the log
    EXPECT_EQ(logged(" sws_detector_reset: sti log close\n"), 1);
    sws_detector_process(det.get(), quiet.data(), 10, 0, 7);  // no log any more

    const std::string text = read_file(path);
    std::smatch m;
    const std::regex re(
        "----------(\\d{8} \\d{2}:\\d{2}:\\d{2})([^]*?sti_volume:0\\n)"
        "point count: (\\d+)\t\tstim count: \\(0\\)1\\n"
        "NoSti,Stage:2,point count: (\\d+)\\n"
        "StiVolume:5,point count: (\\d+)\\n");
    ASSERT_TRUE(std::regex_match(text, m, re)) << text;
    bool date_ok = false;
    for (int64_t t = before - 1000; t <= after + 1000; t += 1000) date_ok |= m[1] == date_at(t);
    EXPECT_TRUE(date_ok) << m[1];
    EXPECT_EQ(m[2].str(), kHeaderBody);
    EXPECT_EQ(std::stoll(m[3].str()), rec.calls[0].point_index);
    EXPECT_NEAR(std::stoll(m[4].str()) - rec.calls[0].point_index, 1000, 1);
    EXPECT_EQ(std::stoll(m[5].str()), volume_point);
}

TEST_F(StiLogTest, MovingHeadWritesOnlyNoStiLines) {
    const std::string path = dir + "/moving.log";
    sws_detector_reset(det.get());
    make_still(120);  // 119 still windows
    start(path);
    const std::vector<uint16_t> raw = sine_raw(2600, 500, 500);
    for (int wave = 0; wave < 5; ++wave) {
        clock.now += 4000;
        feed({raw.begin() + 500 * wave, raw.begin() + 500 * (wave + 1) + (wave == 4 ? 100 : 0)}, 1);
    }
    sws_detector_del(det.release());
    EXPECT_TRUE(rec.calls.empty());
    const std::string text = read_file(path);
    const std::string body = text.substr(text.find("sti_volume:0\n") + 13);
    const std::regex re("(NoSti,Stage:0,point count: \\d+\\n){5}");
    EXPECT_TRUE(std::regex_match(body, re)) << body;
}

TEST_F(StiLogTest, UnopenablePathIsReportedAndProcessingGoesOn) {
    start(dir + "/missing/sti.log");
    EXPECT_EQ(det->sti_log_file, nullptr);
    EXPECT_EQ(logged(" sws_detector_start: not creat sti log\n"), 1);
    feed(sine_raw(1000, 500, 500), 1);
    EXPECT_EQ(rec.calls.size(), 1u);
    sws_detector_reset(det.get());
    EXPECT_EQ(logged(" sws_detector_reset: sti log close\n"), 0);
}

TEST_F(StiLogTest, EmptyPathOpensNothing) {
    sws_detector_start(det.get(), c_str_view(""), 0);
    sws_detector_start(det.get(), c_str_view_null(), 0);
    EXPECT_EQ(det->sti_log_file, nullptr);
    EXPECT_EQ(logged(" sws_detector_start: not creat sti log\n"), 2);
}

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
    EXPECT_NE(read_file(first).find("stim count: (0)1\n"), std::string::npos);
    const std::string b = read_file(second);
    EXPECT_EQ(b.find("left over"), std::string::npos);
    EXPECT_EQ(b.rfind("----------", 0), 0u);
}

}  // namespace
