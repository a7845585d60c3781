// CSV output: one row per EEG sample with its time, the EEG channels and the
// accelerometer axes in physical units; accelerometer cells stay empty on
// rows between two accelerometer samples. Events go to the JSON report.
#include <cstdio>

#include "signal_sink.h"

namespace kro_cli {

namespace {

class CsvSink final : public SignalSink {
public:
    explicit CsvSink(std::string path) : m_path(std::move(path)) {}
    ~CsvSink() override {
        if (m_f != nullptr) std::fclose(m_f);
    }

    const char* format_label() const override { return "CSV"; }

    bool open(const RecordingLayout& layout, int64_t, std::string* err) override {
        m_layout = layout;
        m_f = std::fopen(m_path.c_str(), "w");
        if (m_f == nullptr) {
            *err = "cannot create " + m_path;
            return false;
        }
        std::fputs("time_s", m_f);
        for (const SignalInfo& s : layout.signals) std::fprintf(m_f, ",%s (%s)", s.label.c_str(), s.unit.c_str());
        std::fputc('\n', m_f);
        if (std::ferror(m_f) != 0) {
            *err = "writing " + m_path + " failed";
            return false;
        }
        return true;
    }

    bool write_record(const std::vector<std::vector<int32_t>>& per_signal, std::string* err) override {
        const int eeg_per = m_layout.signals.empty() ? 0 : m_layout.signals[0].per_record;
        for (int i = 0; i < eeg_per; ++i) {
            const long long n = m_record * eeg_per + i;
            std::fprintf(m_f, "%.4f", static_cast<double>(n) / m_layout.eeg_rate);
            for (size_t s = 0; s < m_layout.signals.size(); ++s) {
                const SignalInfo& sig = m_layout.signals[s];
                // Sample j of a slower signal sits on EEG row j * eeg_per / per.
                const long long num = static_cast<long long>(i) * sig.per_record;
                if (num % eeg_per == 0) {
                    const size_t j = static_cast<size_t>(num / eeg_per);
                    std::fprintf(m_f, ",%.3f", sig.physical(per_signal[s][j]));
                } else {
                    std::fputc(',', m_f);
                }
            }
            std::fputc('\n', m_f);
        }
        ++m_record;
        if (std::ferror(m_f) != 0) {
            *err = "writing " + m_path + " failed (disk full?)";
            return false;
        }
        return true;
    }

    bool close(const std::vector<Annotation>&, std::string* err) override {
        if (m_f == nullptr) return true;
        const bool ok = std::fclose(m_f) == 0;
        m_f = nullptr;
        if (!ok) *err = "closing " + m_path + " failed";
        return ok;
    }

private:
    std::string m_path;
    RecordingLayout m_layout;
    FILE* m_f = nullptr;
    long long m_record = 0;
};

}  // namespace

std::unique_ptr<SignalSink> make_csv_sink(const std::string& path) { return std::make_unique<CsvSink>(path); }

}  // namespace kro_cli
