// Every exported function that takes a handle, given a null handle: it must
// not crash, must return its documented value, and must log exactly one line
// that names it. The table is checked against the public header, so a new
// function that takes a handle cannot be left out.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KroSDK.h"
#include "log_capture.h"

namespace {

// Pairs each function name with a small closure that makes the call with a null handle and judges
// the result, and keeps all pairs in one table that both tests walk. The first test compares the
// table's names with those scanned out of the header's text, so the scan relies on how
// declarations are laid out there. The second runs every closure under its own log capture and
// checks the line it leaves. A new function therefore needs one table entry and no new test.
bool zero_bytes(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// Looks at every byte of the record, not only its members: a name must be zero behind its
// terminator too, and padding counts as well. The reference keeps a returned temporary alive until
// the comparison is done.
template <class T>
bool all_zero(const T& record) {
    return zero_bytes(&record, sizeof record);
}

// A null result counts as a mismatch, because strcmp must not be given a null pointer and the case
// should fail instead of crashing.
bool same_text(const char* got, const char* want) {
    return got != nullptr && want != nullptr && std::strcmp(got, want) == 0;
}

// The name serves twice, as the key compared with the header and as the text looked for in the log
// line, so it must be spelled exactly like the function.
struct NullCase {
    const char* name;
    // Calls the function with a null handle; true when the result is the
    // documented one.
    std::function<bool()> call;
};

// Empty callbacks that give the register functions a non-null argument, so that the null handle is
// what they have to refuse.
void on_event(KroHandle*) {}
void on_data(KroHandle*, KroNotifyData*) {}
void on_trigger(KroHandle*, int64_t, int32_t, uint32_t) {}
void on_timeout(KroHandle*, int64_t) {}
bool on_lost(KroHandle*, int64_t, int64_t, int64_t) { return true; }

// Built on first use and then shared by reference. Functions without a result simply return true
// from their closure; for them the test rests on surviving the call and on the log line.
const std::vector<NullCase>& null_cases() {
    static const std::vector<NullCase> cases = {
        {"kro_sdk_disconnect", [] { kro_sdk_disconnect(nullptr); return true; }},
        {"kro_sdk_start_acq", [] { return kro_sdk_start_acq(nullptr) == e_kro_sdk_invalid_arg; }},
        {"kro_sdk_stop_acq", [] { return kro_sdk_stop_acq(nullptr) == e_kro_sdk_invalid_arg; }},
        {"kro_sdk_restart", [] { return kro_sdk_restart(nullptr) == e_kro_sdk_invalid_arg; }},
        {"kro_sdk_bind", [] {
             KroMacStr mac{};
             // A well-formed MAC of 12 digits, since bind also returns false for a malformed one
             // and the case would then prove nothing about the handle.
             std::strcpy(mac.str, "A1B2C3D4E5F6");
             return !kro_sdk_bind(nullptr, 0x65, &mac);
         }},
        {"kro_sdk_set_box_name", [] {
             KroName name{};
             // A valid name for the same reason: a null or unterminated name gives the same
             // invalid-argument status as a null handle.
             std::strcpy(name.str, "lab");
             return kro_sdk_set_box_name(nullptr, &name) == e_kro_sdk_invalid_arg;
         }},
        {"kro_sdk_get_box_name", [] { return all_zero(kro_sdk_get_box_name(nullptr)); }},
        {"kro_sdk_get_recoder_name", [] { return all_zero(kro_sdk_get_recoder_name(nullptr)); }},
        {"kro_sdk_get_box_mac", [] { return kro_sdk_get_box_mac(nullptr) == 0; }},
        {"kro_sdk_get_recoder_mac", [] { return kro_sdk_get_recoder_mac(nullptr) == 0; }},
        {"kro_sdk_get_record_conn_state", [] { return !kro_sdk_get_record_conn_state(nullptr); }},
        {"kro_sdk_get_acq_start_time", [] { return kro_sdk_get_acq_start_time(nullptr) == 0; }},
        {"kro_sdk_get_heart_rate", [] { return kro_sdk_get_heart_rate(nullptr) == 0.0f; }},
        {"kro_sdk_get_position", [] { return all_zero(kro_sdk_get_position(nullptr)); }},
        {"kro_sdk_register_data_notify", [] { kro_sdk_register_data_notify(nullptr, &on_data); return true; }},
        {"kro_sdk_register_trigger_notify",
         [] { kro_sdk_register_trigger_notify(nullptr, &on_trigger); return true; }},
        {"kro_sdk_register_conn_notify",
         [] { kro_sdk_register_conn_notify(nullptr, &on_event, &on_event); return true; }},
        {"kro_sdk_register_box_conn_notify",
         [] { kro_sdk_register_box_conn_notify(nullptr, &on_event, &on_event); return true; }},
        {"kro_sdk_register_record_state_notify",
         [] { kro_sdk_register_record_state_notify(nullptr, &on_event, &on_event); return true; }},
        {"kro_sdk_set_data_timeout", [] { kro_sdk_set_data_timeout(nullptr, 100, &on_timeout); return true; }},
        {"kro_sdk_set_pkg_lost_notify", [] { kro_sdk_set_pkg_lost_notify(nullptr, &on_lost); return true; }},
        {"kro_sdk_lost_fill_0", [] { return !kro_sdk_lost_fill_0(nullptr, 7, 3, 12); }},
        // Channel parameters: 0 where the value depends on the head, the
        // fixed value where it does not.
        {"kro_sdk_get_recoder_eeg_sample_rate", [] { return kro_sdk_get_recoder_eeg_sample_rate(nullptr) == 0.0; }},
        {"kro_sdk_get_recoder_acc_sample_rate", [] { return kro_sdk_get_recoder_acc_sample_rate(nullptr) == 0.0; }},
        {"kro_sdk_get_recoder_eeg_pkg_len", [] { return kro_sdk_get_recoder_eeg_pkg_len(nullptr) == 0; }},
        {"kro_sdk_get_recoder_acc_pkg_len", [] { return kro_sdk_get_recoder_acc_pkg_len(nullptr) == 0; }},
        {"kro_sdk_get_recoder_eeg_channel_count",
         [] { return kro_sdk_get_recoder_eeg_channel_count(nullptr) == 0; }},
        {"kro_sdk_get_recoder_acc_channel_count",
         [] { return kro_sdk_get_recoder_acc_channel_count(nullptr) == 0; }},
        {"kro_sdk_get_recoder_eeg_resolution", [] { return kro_sdk_get_recoder_eeg_resolution(nullptr) == 16; }},
        {"kro_sdk_get_recoder_acc_resolution", [] { return kro_sdk_get_recoder_acc_resolution(nullptr) == 16; }},
        {"kro_sdk_get_eeg_phy_max", [] { return kro_sdk_get_eeg_phy_max(nullptr) == 0.0; }},
        {"kro_sdk_get_eeg_phy_min", [] { return kro_sdk_get_eeg_phy_min(nullptr) == 0.0; }},
        {"kro_sdk_get_eeg_digtal_max", [] { return kro_sdk_get_eeg_digtal_max(nullptr) == 32767; }},
        {"kro_sdk_get_eeg_digtal_min", [] { return kro_sdk_get_eeg_digtal_min(nullptr) == -32768; }},
        {"kro_sdk_get_eeg_phy_unit", [] { return same_text(kro_sdk_get_eeg_phy_unit(nullptr), "uV"); }},
        {"kro_sdk_get_acc_phy_max", [] { return kro_sdk_get_acc_phy_max(nullptr) == 4000.0; }},
        {"kro_sdk_get_acc_phy_min", [] { return kro_sdk_get_acc_phy_min(nullptr) == -4000.0; }},
        {"kro_sdk_get_acc_digtal_max", [] { return kro_sdk_get_acc_digtal_max(nullptr) == 8191; }},
        {"kro_sdk_get_acc_digtal_min", [] { return kro_sdk_get_acc_digtal_min(nullptr) == -8192; }},
        {"kro_sdk_get_acc_phy_unit", [] { return same_text(kro_sdk_get_acc_phy_unit(nullptr), "mG"); }},
        {"kro_sdk_get_record_sample_rate", [] { return same_text(kro_sdk_get_record_sample_rate(nullptr), "{}"); }},
        {"kro_sdk_get_record_pkg_lost", [] { return same_text(kro_sdk_get_record_pkg_lost(nullptr), "{}"); }},
    };
    return cases;
}

// Names of the header's exported functions whose first parameter is a handle.
std::set<std::string> header_functions_taking_a_handle() {
    // A file that cannot be opened leaves the text empty and so gives an empty set, which the
    // caller checks for.
    std::ifstream in(KRO_PUBLIC_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    std::set<std::string> out;
    for (size_t at = header.find("KRO_API "); at != std::string::npos; at = header.find("KRO_API ", at + 1)) {
        // Skips the macro's name inside a comment or a directive. At position 0 there is no
        // character before it to look at.
        if (at > 0 && header[at - 1] != '\n') continue;  // a declaration starts its line
        const size_t end = header.find(';', at);
        // Without a semicolon after this point no later declaration can be complete either, so the
        // scan ends.
        if (end == std::string::npos) break;
        const std::string decl = header.substr(at, end - at);
        const size_t name = decl.find(" kro_");
        // If no name was found the search starts at npos, which is allowed and finds nothing; the
        // next line handles both failures together.
        const size_t open = decl.find('(', name);
        if (name == std::string::npos || open == std::string::npos) continue;
        // The first parameter runs from the bracket to the first comma or closing bracket. For
        // "KRO_API int kro_f(const KroHandle* h, int n)", name is 11 and open is 17, so first is
        // "const KroHandle* h"; an empty parameter list gives an empty text.
        std::string first = decl.substr(open + 1, decl.find_first_of(",)", open) - open - 1);
        // Drops the six characters of "const " so that handles to const objects are counted too;
        // the example becomes "KroHandle* h".
        if (first.rfind("const ", 0) == 0) first.erase(0, 6);
        // The star has to stand directly after the type name. The stored name leaves out the space
        // that the search matched: in the example, 5 characters from position 12, "kro_f".
        if (first.rfind("KroHandle*", 0) == 0) out.insert(decl.substr(name + 1, open - name - 1));
    }
    return out;
}

}  // namespace

TEST(ApiNullHandle, TableCoversEveryFunctionThatTakesAHandle) {
    std::set<std::string> in_table;
    for (const NullCase& c : null_cases()) in_table.insert(c.name);
    const std::set<std::string> in_header = header_functions_taking_a_handle();
    // Checked on its own so that an unreadable header is reported as such and not as a long
    // difference between two sets.
    ASSERT_FALSE(in_header.empty()) << "cannot read " << KRO_PUBLIC_HEADER;
    // Equality works both ways: a header function without a case fails, and so does a case whose
    // function is gone from the header or no longer takes a handle first.
    EXPECT_EQ(in_table, in_header);
}

TEST(ApiNullHandle, EachReturnsItsDocumentedValueAndLogsOneLine) {
    for (const NullCase& c : null_cases()) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the count below covers this one call.
        LogCapture log;
        EXPECT_TRUE(c.call());
        const std::vector<std::string> lines = log.lines();
        // Stops the whole test when the count is wrong, because the next lines read lines[0];
        // cases after it are then not run.
        ASSERT_EQ(lines.size(), 1u);
        // The bracket before the name and the colon after it make sure that the whole function
        // name is matched, not part of a longer one.
        EXPECT_NE(lines[0].find(std::string(") ") + c.name + ": "), std::string::npos) << lines[0];
        // Shows that the handle check wrote the line and not a check of another argument. The text
        // stops before the returned value, which differs between functions.
        EXPECT_NE(lines[0].find("assert(handle, return"), std::string::npos) << lines[0];
    }
}
