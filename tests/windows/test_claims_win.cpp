// Host-wide claims on Windows (LockFileEx on a byte past the holder's text),
// under Wine: one holder at a time, its text readable while it holds, and a
// holder process ended by TerminateProcess leaves nothing held. The holder
// is this program started again with --hold.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "claim_file.h"
#include "host_claims.h"

namespace {

// GetTempPathW returns the length without the NUL, and the path ends in a backslash, so the folder
// name is appended directly. The process id keeps runs at the same time apart.
std::string temp_folder() {
    wchar_t tmp[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
    std::string s;
    for (DWORD i = 0; i < n; ++i) s += static_cast<char>(tmp[i]);
    return s + "kro-claims-test-" + std::to_string(::GetCurrentProcessId());
}

ClaimHolder as_handle(const std::string& mac) {
    ClaimHolder h;
    h.purpose = kClaimForHandle;
    h.box_mac = mac;
    return h;
}

// Another process that holds `endpoint` in `folder` until it is ended.
struct Holder {
    // Zeroed so that end() finds a null handle and does nothing if the process could not be
    // started.
    PROCESS_INFORMATION pi{};
    // Returns once the process is created, which may be before it holds the claim, so callers must
    // poll.
    Holder(const std::string& folder, const std::string& endpoint) {
        char exe[MAX_PATH];
        ::GetModuleFileNameA(nullptr, exe, MAX_PATH);
        // Quotes keep paths with spaces as single arguments. The endpoint is unquoted and must
        // contain none, since main expects exactly four arguments.
        std::string cmd = std::string("\"") + exe + "\" --hold \"" + folder + "\" " + endpoint;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        EXPECT_TRUE(::CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    }
    // TerminateProcess does not wait for the process to be gone, hence the wait of up to 10 s
    // before the handles are closed.
    void end() {
        if (pi.hProcess == nullptr) return;
        ::TerminateProcess(pi.hProcess, 9);
        ::WaitForSingleObject(pi.hProcess, 10000);
        ::CloseHandle(pi.hProcess);
        ::CloseHandle(pi.hThread);
        // Makes a second call, such as the destructor's, do nothing.
        pi.hProcess = nullptr;
    }
    // Ends the child even when a failed ASSERT leaves the test early.
    ~Holder() { end(); }
};

}  // namespace

TEST(WinClaims, OneHolderItsTextAndAnEndedHolderLetsGo) {
    const std::string folder = temp_folder();
    HostClaims claims(folder);
    ASSERT_TRUE(claims.enabled()) << folder;
    const std::string ep = HostClaims::net_endpoint("127.0.0.1", 40100);
    HostClaims::Attempt first = claims.claim(ep, as_handle("A1B2C3D4E500"));
    ASSERT_EQ(first.result, HostClaims::Result::claimed);
    // The same process is refused too while the first attempt keeps its claim.
    HostClaims::Attempt second = claims.claim(ep, as_handle("X"), 0);
    EXPECT_EQ(second.result, HostClaims::Result::held);
    EXPECT_EQ(second.holder.box_mac, "A1B2C3D4E500");
    EXPECT_EQ(second.holder.pid, claim_process_id());
    first.claim.reset();
    EXPECT_EQ(claims.claim(ep, as_handle("X")).result, HostClaims::Result::claimed);

    const std::string other = HostClaims::net_endpoint("127.0.0.1", 40101);
    Holder h(folder, other);
    HostClaims::Attempt a;
    for (int i = 0; i < 200; ++i) {  // until the holder has it
        a = claims.claim(other, as_handle("X"), 0);
        if (a.result == HostClaims::Result::held) break;
        // This process got the claim before the child did, so it must let go before sleeping or
        // the child could not take it. The loop allows about 10 s (200 * 50 ms).
        a.claim.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(a.result, HostClaims::Result::held);
    EXPECT_EQ(a.holder.box_mac, "C0FFEE000001");
    EXPECT_EQ(a.holder.pid, static_cast<long long>(h.pi.dwProcessId));
    h.end();
    // Needs no polling, because end() has waited for the process.
    EXPECT_EQ(claims.claim(other, as_handle("X"), 0).result, HostClaims::Result::claimed);
}

int main(int argc, char** argv) {
    // Handled before GoogleTest starts, so the child runs no tests.
    if (argc == 4 && std::string(argv[1]) == "--hold") {
        HostClaims claims(argv[2]);
        // The attempt must stay in scope through the sleep, as it owns the claim.
        HostClaims::Attempt a = claims.claim(argv[3], as_handle("C0FFEE000001"), 0);
        if (a.result != HostClaims::Result::claimed) return 1;
        ::Sleep(60000);
        // Reached only if nobody ends the child within 60 s.
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
