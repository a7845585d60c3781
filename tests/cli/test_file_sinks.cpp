// The file writers read back: EDF+/BDF+ with EDFlib's reader, CSV as text.
#include <gtest/gtest.h>

#include <edflib.h>

#include <fstream>
#include <sstream>

#include "cli_fixture.h"
#include "head_params.h"
#include "signal_sink.h"

using namespace kro_cli;
using cli_test::TempDir;

namespace {

// Gives 0.1 s records: 50 samples for each of the two EEG channels at 500 Hz and 5 for each of the
// three accelerometer axes at 50 Hz. A failed make_layout is only an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
RecordingLayout two_eeg_three_acc() {
    ChannelParams p = cli_test::head_params(2, 500, 50, 13021, 3, 50, 5);
    RecordingLayout l;
    std::string why;
    EXPECT_TRUE(make_layout(p, &l, &why)) << why;
    return l;
}

// Record r: EEG value of sample i on channel c, accelerometer likewise;
// the first record reaches both ends of each digital range.
int32_t eeg_value(int r, int i, int c) {
    if (r == 0 && i == 0) return c == 0 ? -32768 : 32767;
    // Within a record i stays below 50 and c below 2, so the terms do not overlap: record 2,
    // sample 49, channel 1 gives 2491. A swapped sample, channel or record therefore shows up as a
    // wrong number.
    return r * 1000 + i * 10 + c;
}
int32_t acc_value(int r, int i, int c) {
    if (r == 0 && i == 0) return c == 0 ? -8192 : 8191;
    // Negative, so that a lost sign or a mix-up with EEG values is noticed; record 1, sample 1,
    // axis 2 gives -112.
    return -(r * 100 + i * 10 + c);
}

std::vector<std::vector<int32_t>> record(const RecordingLayout& l, int r) {
    std::vector<std::vector<int32_t>> out(l.signals.size());
    for (size_t s = 0; s < l.signals.size(); ++s) {
        const SignalInfo& sig = l.signals[s];
        for (int i = 0; i < sig.per_record; ++i) {
            // Relies on the layout listing the EEG signals before the accelerometer: signal 4 less
            // two EEG channels is axis 2.
            const int c = sig.acc ? static_cast<int>(s) - l.eeg_channels : static_cast<int>(s);
            out[s].push_back(sig.acc ? acc_value(r, i, c) : eeg_value(r, i, c));
        }
    }
    return out;
}

std::string trimmed(const char* s) {
    std::string t(s);
    // For a string of spaces only, find_last_not_of returns npos, and adding 1 wraps to 0, so the
    // whole string is erased.
    t.erase(t.find_last_not_of(' ') + 1);
    return t;
}

constexpr int64_t kStartMs = 1700000000123;  // 2023-11-14 22:13:20.123 UTC

}  // namespace

// Writes three records per format, closes the sink and reads the file back through EDFlib, so
// header, samples and annotations are checked by a reader independent of the sink.
TEST(FileSinks, EdfAndBdfHoldSignalsHeaderAndAsManyAnnotationsAsFit) {
    for (const bool bdf : {false, true}) {
        SCOPED_TRACE(bdf ? "BDF+" : "EDF+");
        TempDir dir;
        const std::string path = dir.file(bdf ? "r.bdf" : "r.edf");
        const RecordingLayout l = two_eeg_three_acc();
        FileMeta meta{"box A1B2C3D4E5F6", "head 00650A0B0C01"};
        auto sink = make_edf_sink(path, bdf, meta);
        std::string err;
        ASSERT_TRUE(sink->open(l, kStartMs, &err)) << err;
        for (int r = 0; r < 3; ++r) ASSERT_TRUE(sink->write_record(record(l, r), &err)) << err;
        // Two annotation slots per record: 6 fit into 3 records.
        std::vector<Annotation> notes;
        notes.push_back(Annotation{0.05, 0.1, "Packet loss: 5 packets zero-filled", false});
        notes.push_back(Annotation{0.1234, -1, "Trigger type=1 value=7", true});
        notes.push_back(Annotation{0.2, -1, std::string(60, 'x'), false});
        // Brings the list to eight notes, two more than the six slots.
        for (int i = 0; i < 5; ++i) notes.push_back(Annotation{0.25, -1, "Trigger type=2 value=" + std::to_string(i), true});
        // The annotations are handed over only here, and the file has to be closed before EDFlib
        // opens it for reading.
        ASSERT_TRUE(sink->close(notes, &err)) << err;
        EXPECT_EQ(sink->annotations_dropped(), 2u);

        edf_hdr_struct hdr{};
        // EDFLIB_READ_ALL_ANNOTATIONS loads the annotations needed further down. When opening
        // fails, EDFlib puts its error code in filetype, which is why that is printed.
        ASSERT_EQ(edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0) << hdr.filetype;
        EXPECT_EQ(hdr.filetype, bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS);
        EXPECT_EQ(hdr.edfsignals, 5);
        EXPECT_EQ(hdr.datarecords_in_file, 3);
        EXPECT_EQ(hdr.datarecord_duration, EDFLIB_TIME_DIMENSION / 10);
        EXPECT_EQ(hdr.startdate_year, 2023);
        EXPECT_EQ(hdr.startdate_month, 11);
        EXPECT_EQ(hdr.startdate_day, 14);
        EXPECT_EQ(hdr.starttime_hour, 22);
        EXPECT_EQ(hdr.starttime_minute, 13);
        EXPECT_EQ(hdr.starttime_second, 20);
        // EDFlib counts in units of 100 ns: the 123 ms of kStartMs are 1230000 of them.
        EXPECT_EQ(hdr.starttime_subsecond, 1230000);
        EXPECT_EQ(trimmed(hdr.equipment), "box A1B2C3D4E5F6");
        EXPECT_EQ(trimmed(hdr.recording_additional), "head 00650A0B0C01");
        const char* labels[] = {"EEG EEG1", "EEG EEG2", "MISC ACC_X", "MISC ACC_Y", "MISC ACC_Z"};
        for (int s = 0; s < 5; ++s) {
            const edf_param_struct& p = hdr.signalparam[s];
            const SignalInfo& sig = l.signals[static_cast<size_t>(s)];
            // Only the start is compared, because EDF header fields are padded with spaces to a
            // fixed width.
            EXPECT_EQ(std::string(p.label).substr(0, std::string(labels[s]).size()), labels[s]);
            EXPECT_EQ(std::string(p.physdimension).substr(0, sig.unit.size()), sig.unit);
            EXPECT_EQ(p.smp_in_datarecord, sig.per_record);
            EXPECT_DOUBLE_EQ(p.phys_max, sig.phys_max);
            EXPECT_DOUBLE_EQ(p.phys_min, sig.phys_min);
            // The same limits are expected in both formats: BDF's 24-bit samples do not widen the
            // signal's digital range.
            EXPECT_EQ(p.dig_max, sig.dig_max);
            EXPECT_EQ(p.dig_min, sig.dig_min);
            std::vector<int> got(static_cast<size_t>(3 * sig.per_record));
            // One call reads across all three records, 150 values for EEG and 15 for an axis;
            // EDFlib returns the number read, so a short file fails here.
            ASSERT_EQ(edfread_digital_samples(hdr.handle, s, static_cast<int>(got.size()), got.data()),
                      static_cast<int>(got.size()));
            for (int r = 0; r < 3; ++r) {
                const auto want = record(l, r)[static_cast<size_t>(s)];
                for (int i = 0; i < sig.per_record; ++i)
                    ASSERT_EQ(got[static_cast<size_t>(r * sig.per_record + i)], want[static_cast<size_t>(i)])
                        << labels[s] << " record " << r << " sample " << i;
            }
        }
        ASSERT_EQ(hdr.annotations_in_file, 6);
        edf_annotation_struct a{};
        ASSERT_EQ(edf_get_annotation(hdr.handle, 0, &a), 0);
        EXPECT_EQ(a.onset, EDFLIB_TIME_DIMENSION / 20);
        EXPECT_EQ(a.duration_l, EDFLIB_TIME_DIMENSION / 10);
        EXPECT_STREQ(a.annotation, "Packet loss: 5 packets zero-filled");
        ASSERT_EQ(edf_get_annotation(hdr.handle, 1, &a), 0);
        // 0.1234 s in 100 ns units, so an onset rounded to whole milliseconds would fail.
        EXPECT_EQ(a.onset, 1234000);
        EXPECT_STREQ(a.annotation, "Trigger type=1 value=7");
        ASSERT_EQ(edf_get_annotation(hdr.handle, 2, &a), 0);
        // The 60 characters written come back cut to kMaxAnnotationText, not dropped.
        EXPECT_EQ(std::string(a.annotation), std::string(kMaxAnnotationText, 'x'));
        edfclose_file(hdr.handle);
    }
}

// The parent folder does not exist, so open must return false and name the path in its message.
TEST(FileSinks, EdfSinkReportsAFileItCannotCreate) {
    auto sink = make_edf_sink("/nonexistent-folder/r.edf", false, {});
    std::string err;
    EXPECT_FALSE(sink->open(two_eeg_three_acc(), kStartMs, &err));
    EXPECT_NE(err.find("/nonexistent-folder/r.edf"), std::string::npos) << err;
    EXPECT_TRUE(sink->close({}, &err));  // nothing open: nothing to do
}

TEST(FileSinks, CsvHoldsPhysicalValuesWithTheSlowerSignalOnItsOwnRows) {
    TempDir dir;
    const std::string path = dir.file("r.csv");
    const RecordingLayout l = two_eeg_three_acc();
    auto sink = make_csv_sink(path);
    std::string err;
    ASSERT_TRUE(sink->open(l, kStartMs, &err)) << err;
    for (int r = 0; r < 2; ++r) ASSERT_TRUE(sink->write_record(record(l, r), &err)) << err;
    ASSERT_TRUE(sink->close({}, &err)) << err;

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A header plus one row per EEG sample, two records of 50.
    ASSERT_EQ(lines.size(), 1u + 100u);
    EXPECT_EQ(lines[0], "time_s,EEG 1 (uV),EEG 2 (uV),ACC X (mG),ACC Y (mG),ACC Z (mG)");
    // Sample 0 holds the digital limits, which must map exactly onto the physical ones: -32768 to
    // -13021 uV and 8191 to 4000 mG.
    EXPECT_EQ(lines[1], "0.0000,-13021.000,13021.000,-4000.000,4000.000,4000.000");
    // One signal of each type supplies the scaling for all its channels; index 2 is the first
    // axis, after the two EEG channels.
    const SignalInfo& e = l.signals[0];
    const SignalInfo& x = l.signals[2];
    char want[128];
    // Sample 1 at 500 Hz is 0.002 s. An axis has a value only on every tenth row, so its three
    // cells stay empty here.
    std::snprintf(want, sizeof want, "0.0020,%.3f,%.3f,,,", e.physical(10), e.physical(11));
    EXPECT_EQ(lines[2], want);
    // Row 10 of record 1 (sample 60): EEG 1000 + 100 (+ channel), ACC sample 6.
    std::snprintf(want, sizeof want, "0.1200,%.3f,%.3f,%.3f,%.3f,%.3f", e.physical(1100), e.physical(1101),
                  x.physical(-110), x.physical(-111), x.physical(-112));
    EXPECT_EQ(lines[61], want);
}
