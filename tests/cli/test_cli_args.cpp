// Command-line parsing, box keys, report names and file layouts.
#include <gtest/gtest.h>

#include "cli_args.h"
#include "head_params.h"
#include "record_report.h"
#include "recording_layout.h"

using namespace kro_cli;

namespace {

// Arguments start at the command itself, with no program name in front, so a braced list at the
// call site reads like the typed command line.
ParsedArgs parse(std::vector<std::string> a) { return parse_args(a); }

}  // namespace

TEST(CliArgs, MalformedCommandLinesAreRefusedWithAReason) {
    struct Case {
        // Each row holds a single fault, so the reason can be tied to one rule of the parser.
        std::vector<std::string> args;
        // A fragment of the expected message, matched anywhere in the error text; the words around
        // it may change without touching this table.
        const char* reason;
    };
    // Some rows fix less obvious rules. "-1" after --wait is read as its value and fails on the
    // range, not as an unknown option. "nan" is refused although the C library's number parsing
    // accepts it. The second stream MAC repeats the first in another spelling, so duplicates are
    // compared after normalisation.
    const Case cases[] = {
        {{}, "no command"},
        {{"lst"}, "unknown command 'lst'"},
        {{"list", "A1B2C3D4E5F6"}, "list takes no box"},
        {{"list", "--wait"}, "--wait needs"},
        {{"list", "--wait", "-1"}, "between 0 and 600"},
        {{"list", "--wait", "2s"}, "is not a number"},
        {{"list", "--wait", "nan"}, "is not a number"},
        {{"list", "--hub", "a-hub-name-longer-than-20"}, "at most 20"},
        {{"list", "--out", "x.edf"}, "belong to 'kro record'"},
        {{"info"}, "needs the box MAC"},
        {{"info", "A1B2C3D4E5F6", "extra"}, "unexpected argument 'extra'"},
        {{"info", "A1:B2/C3"}, "is not a box MAC"},
        {{"info", "A1B2C3D4E5F6", "--hub", "h"}, "--hub belongs to 'kro list'"},
        {{"info", "A1B2C3D4E5F6", "--seconds", "3"}, "belong to 'kro record'"},
        {{"record", "A1B2C3D4E5F6"}, "needs --out"},
        {{"record", "A1B2C3D4E5F6", "--out", "r.edf", "--seconds", "0"}, "not a duration"},
        {{"record", "A1B2C3D4E5F6", "--out", "r.edf", "--seconds", "1e9"}, "not a duration"},
        {{"record", "A1B2C3D4E5F6", "--out", "r.edf", "--format", "gdf"}, "not one of edf, bdf, csv"},
        {{"record", "A1B2C3D4E5F6", "--out", "r.edf", "--out", "s.edf"}, "given twice"},
        {{"record", "A1B2C3D4E5F6", "--out="}, "needs a file name"},
        {{"record", "A1B2C3D4E5F6", "--out", "r.edf", "--force=yes"}, "takes no value"},
        {{"record", "A1B2C3D4E5F6", "--out", "r.edf", "--fast"}, "unknown option '--fast'"},
        {{"stream"}, "needs box MACs"},
        {{"stream", "A1B2C3D4E5F6", "--all"}, "not both"},
        {{"stream", "A1B2C3D4E5F6", "a1:b2:c3:d4:e5:f6"}, "given twice"},
        {{"stream", "A1B2C3D4E5F6", "nope!"}, "is not a box MAC"},
        {{"stream", "--all", "--out", "x.edf"}, "belong to 'kro record'"},
        {{"stream", "--all", "--stamp-log"}, "needs a file name"},
        {{"record", "A1B2C3D4E5F6", "--out", "r.edf", "--all"}, "belong to 'kro stream'"},
        {{"list", "--stamp-log", "s.txt"}, "belong to 'kro stream'"},
    };
    for (const Case& c : cases) {
        const ParsedArgs r = parse(c.args);
        EXPECT_FALSE(r.ok) << testing::PrintToString(c.args);
        // Printing the arguments with the actual error identifies the failing row, and the
        // non-fatal checks let the remaining rows run.
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << testing::PrintToString(c.args) << " -> " << r.error;
    }
}

TEST(CliArgs, StreamTakesSeveralBoxesOrAll) {
    ParsedArgs r = parse({"stream", "a1-b2-c3-d4-e5-f6", "A1B2C3D4E5F7", "--hub", "lab", "--stamp-log", "s.txt"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.opt.command, Command::stream);
    // Keys come out normalised and in the order given, whatever separators were typed.
    EXPECT_EQ(r.opt.box_keys, (std::vector<std::string>{"A1B2C3D4E5F6", "A1B2C3D4E5F7"}));
    EXPECT_EQ(r.opt.hub, "lab");
    EXPECT_EQ(r.opt.stamp_log, "s.txt");
    r = parse({"stream", "--all"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.opt.all);
    // With --all the key list stays empty, so code that uses these options has to look at the flag
    // and not take an empty list for no boxes.
    EXPECT_TRUE(r.opt.box_keys.empty());
}

TEST(CliArgs, WellFormedCommandLines) {
    // Covers the joined --name=value form beside the separate one; both have to reach the same
    // option fields.
    ParsedArgs r = parse({"list", "--hub=PCUSB", "--wait", "0.5", "-v"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.opt.command, Command::list);
    EXPECT_EQ(r.opt.hub, "PCUSB");
    EXPECT_DOUBLE_EQ(r.opt.wait_s, 0.5);
    EXPECT_TRUE(r.opt.verbose);

    // The upper-case extension is deliberate: the format is picked from the file name without
    // regard to case, while the path may contain a folder.
    r = parse({"record", "a1:b2:c3:d4:e5:f6", "--seconds", "2.5", "-o", "dir/rec.BDF", "--force"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.opt.command, Command::record);
    EXPECT_EQ(r.opt.box_key, "A1B2C3D4E5F6");
    EXPECT_DOUBLE_EQ(r.opt.seconds, 2.5);
    EXPECT_EQ(r.opt.format, FileFormat::bdf);  // from the file name
    EXPECT_TRUE(r.opt.force);
    // No --wait was given here, so this pins the default of 2 seconds.
    EXPECT_DOUBLE_EQ(r.opt.wait_s, 2.0);

    // An explicit format wins over the name; no --seconds: until Ctrl-C.
    r = parse({"record", "A1B2C3D4E5F6", "--out", "rec.csv", "--format", "edf"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.opt.format, FileFormat::edf);
    // Zero stands for no time limit. It can't be confused with user input, because an explicit
    // --seconds 0 is refused by the parser.
    EXPECT_EQ(r.opt.seconds, 0);
    r = parse({"record", "A1B2C3D4E5F6", "--out", "rec.csv"});
    EXPECT_EQ(r.opt.format, FileFormat::csv);
    // A name without an extension falls back to EDF.
    r = parse({"record", "A1B2C3D4E5F6", "--out", "rec"});
    EXPECT_EQ(r.opt.format, FileFormat::edf);

    r = parse({"--help"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.opt.command, Command::help);
}

// An empty result is the refusal value, so callers can test for it without a separate status.
// Dash, dot, space and colon are dropped and letters are raised to upper case.
TEST(CliArgs, BoxKeysIgnoreSeparatorsAndCase) {
    EXPECT_EQ(normalise_box_key("a1-b2-c3-d4-e5-f6"), "A1B2C3D4E5F6");
    EXPECT_EQ(normalise_box_key("A1.B2.C3 D4:E5:F6"), "A1B2C3D4E5F6");
    // A key starting with 21, the form of a box ID, passes through with its prefix intact;
    // normalising does not turn it into a MAC.
    EXPECT_EQ(normalise_box_key("21b2c3d4e5f6"), "21B2C3D4E5F6");
    // A slash is not an accepted separator, and one bad character rejects the whole key instead of
    // being skipped.
    EXPECT_EQ(normalise_box_key("A1B2C3D4E5F6/"), "");
    EXPECT_EQ(normalise_box_key("A1B2C3D4E5F6A1B2C3"), "");  // longer than any identifier
    EXPECT_EQ(normalise_box_key(""), "");
}

TEST(CliArgs, ReportLivesBesideTheRecording) {
    EXPECT_EQ(report_path_for("rec.edf"), "rec.json");
    EXPECT_EQ(report_path_for("/data/s1/rec.bdf"), "/data/s1/rec.json");
    EXPECT_EQ(report_path_for("rec"), "rec.json");
    // The suffix is appended here, not replaced, because replacing it would give the report the
    // recording's own path.
    EXPECT_EQ(report_path_for("rec.json"), "rec.json.json");
    // Just the last path component is searched for an extension; the dot in dir.v2 must not cut
    // the path short.
    EXPECT_EQ(report_path_for("dir.v2/rec"), "dir.v2/rec.json");
    // A leading dot belongs to the name and does not start an extension.
    EXPECT_EQ(report_path_for(".hidden"), ".hidden.json");
}

TEST(RecordingLayout, RecordDurationGivesWholeSamplesForEverySignal) {
    struct Case {
        double eeg_rate, acc_rate;
        int acc_channels;
        bool ok;
        // For refused rows this is a filler that is not compared.
        double record_s;
    };
    // At 256 and 50 Hz a 0.1 s record would hold 25.6 EEG samples, so 0.5 s is used, giving 128
    // and 25. At 3 Hz even 0.5 s gives 1.5 samples, hence 1 s. A rate of 500.5 Hz has no whole
    // count in 1 s either and is refused.
    const Case cases[] = {
        {500, 50, 3, true, 0.1}, {250, 0, 0, true, 0.1}, {256, 50, 3, true, 0.5},
        {500, 3, 3, true, 1.0},  {333, 47, 3, true, 1.0}, {500.5, 50, 3, false, 0},
        {0, 50, 3, false, 0},
    };
    for (const Case& c : cases) {
        ChannelParams p = cli_test::head_params(4, c.eeg_rate, 10, 10417, c.acc_channels, c.acc_rate, 1);
        RecordingLayout l;
        std::string why;
        ASSERT_EQ(make_layout(p, &l, &why), c.ok) << c.eeg_rate << "/" << c.acc_rate << ": " << why;
        if (!c.ok) continue;
        EXPECT_DOUBLE_EQ(l.record_s, c.record_s) << c.eeg_rate << "/" << c.acc_rate;
        // The four EEG channels come with however many accelerometer channels the head has; the
        // 250 Hz row has none and must yield four signals.
        ASSERT_EQ(l.signals.size(), static_cast<size_t>(4 + c.acc_channels));
        for (const SignalInfo& s : l.signals)
            EXPECT_DOUBLE_EQ(s.per_record, s.rate_hz * l.record_s) << s.label;
    }
}

TEST(RecordingLayout, RefusesHeadsWithoutUsableRanges) {
    ChannelParams p;  // an unknown head type reports zeros everywhere
    // A valid digital range is set so that it cannot be the cause of the refusal.
    p.eeg_dig_min = -32768;
    p.eeg_dig_max = 32767;
    RecordingLayout l;
    std::string why;
    EXPECT_FALSE(make_layout(p, &l, &why));
    EXPECT_NE(why.find("head type is unknown"), std::string::npos) << why;

    // The same struct is filled in further, so that the unknown-head check passes and the range
    // check is the one that answers.
    p.eeg_channels = 2;
    p.eeg_rate = 500;
    p.eeg_pkg_len = 50;
    // Equal ends would map every digital value to the same voltage, leaving no usable scale.
    p.eeg_phys_min = p.eeg_phys_max = 0;  // no range
    EXPECT_FALSE(make_layout(p, &l, &why));
    EXPECT_NE(why.find("EEG range"), std::string::npos) << why;
}

TEST(RecordingLayout, PhysicalValuesFollowTheTwoRangeEnds) {
    SignalInfo s;
    s.phys_min = -10417;
    s.phys_max = 10417;
    s.dig_min = -32768;
    s.dig_max = 32767;
    EXPECT_DOUBLE_EQ(s.physical(-32768), -10417);
    EXPECT_DOUBLE_EQ(s.physical(32767), 10417);
    // The digital range has one more step below zero than above, so digital 0 is not 0 uV. One
    // step is 20834/65535, about 0.318 uV, and 0 lies half a step above the middle, about 0.159
    // uV.
    EXPECT_NEAR(s.physical(0), 20834.0 / 65535.0 / 2, 1e-9);
}
