// Host-wide claims on box endpoints, in claim folders of the tests' own:
// who gets an endpoint, what a holder's file tells others, that a holder
// that ends however it ends lets go at once, that stale files are taken
// over, and that a folder that cannot be used turns claims off with one log
// line instead of failing. Other processes are forked children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "claim_file.h"
#include "claim_holder.h"
#include "host_claims.h"
#include "log_capture.h"

namespace {

// A fresh folder under /tmp, removed with what is in it.
struct TempFolder {
    std::string path;
    TempFolder() {
        char tmpl[] = "/tmp/kro-claims-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
    std::string sub(const std::string& name) const { return path + "/" + name; }
};

ClaimHolder as_handle(const std::string& mac) {
    ClaimHolder h;
    h.purpose = kClaimForHandle;
    h.box_mac = mac;
    h.box_id = "21B2C3D4E500";
    h.port = "netPort_lab_" + mac;
    return h;
}

// A child process that claims `endpoint` in `folder`, says so on a pipe,
// then holds it until it is killed or `hold_ms` has passed.
struct ClaimingChild {
    pid_t pid = -1;
    ClaimingChild(const std::string& folder, const std::string& endpoint, ClaimHolder me, int hold_ms) {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            HostClaims claims(folder);
            HostClaims::Attempt a = claims.claim(endpoint, me, 0);
            const char ok = a.result == HostClaims::Result::claimed ? 'y' : 'n';
            (void)!::write(p[1], &ok, 1);
            ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
            ::_exit(0);  // the claim goes with the process
        }
        ::close(p[1]);
        char ok = 0;
        EXPECT_EQ(::read(p[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        ::close(p[0]);
    }
    void kill_hard() {
        ::kill(pid, SIGKILL);
        wait();
    }
    void wait() {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~ClaimingChild() {
        if (pid > 0) kill_hard();
    }
};

}  // namespace

// What a holder writes is what others read; another program's text is
// cleaned before it can reach a log line.
TEST(ClaimHolderText, RoundTripAndHostileText) {
    ClaimHolder h = as_handle("A1B2C3D4E500");
    h.pid = 4242;
    const ClaimHolder back = ClaimHolder::parse(h.text());
    EXPECT_EQ(back.pid, 4242);
    EXPECT_EQ(back.purpose, kClaimForHandle);
    EXPECT_FALSE(back.probing());
    EXPECT_EQ(back.box_mac, "A1B2C3D4E500");
    EXPECT_EQ(back.box_id, "21B2C3D4E500");
    EXPECT_EQ(back.port, "netPort_lab_A1B2C3D4E500");

    struct Case {
        const char* name;
        std::string text;
        long long pid;
        bool probing;
        std::string mac;
    } cases[] = {
        {"empty: a holder that has not written yet", "", 0, true, ""},
        {"negative pid", "pid -5\npurpose handle\n", 0, false, ""},
        {"pid with junk", "pid 12x\n", 0, true, ""},
        {"control characters", "pid 7\nmac A1\x1b[2JB2\n", 7, true, "A1[2JB2"},
        {"overlong value", "mac " + std::string(500, 'F') + "\n", 0, true, std::string(120, 'F')},
        {"unknown keys and lines", "x y\nnoise\npurpose handle\n", 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClaimHolder p = ClaimHolder::parse(c.text);
        EXPECT_EQ(p.pid, c.pid);
        EXPECT_EQ(p.probing(), c.probing);
        EXPECT_EQ(p.box_mac, c.mac);
    }
}

// One holder at a time, within a process and across processes; the others
// learn who holds it. Letting go frees it at once and leaves no file.
TEST(HostClaims, OneHolderAndWhoItIs) {
    TempFolder dir;
    HostClaims claims(dir.path);
    const std::string ep = HostClaims::net_endpoint("127.0.0.1", 40001);
    HostClaims::Attempt first = claims.claim(ep, as_handle("A1B2C3D4E500"));
    ASSERT_EQ(first.result, HostClaims::Result::claimed);

    HostClaims::Attempt again = claims.claim(ep, as_handle("000000000001"), 0);
    EXPECT_EQ(again.result, HostClaims::Result::held);
    EXPECT_EQ(again.holder.pid, claim_process_id());
    EXPECT_EQ(again.holder.box_mac, "A1B2C3D4E500");
    // Other endpoints are not affected.
    EXPECT_EQ(claims.claim(HostClaims::net_endpoint("127.0.0.1", 40002), as_handle("B")).result,
              HostClaims::Result::claimed);

    {
        ClaimingChild other(dir.path, HostClaims::net_endpoint("127.0.0.1", 40003), as_handle("C0FFEE000001"), 10000);
        HostClaims::Attempt a = claims.claim(HostClaims::net_endpoint("127.0.0.1", 40003), as_handle("X"), 0);
        EXPECT_EQ(a.result, HostClaims::Result::held);
        EXPECT_EQ(a.holder.pid, other.pid);
        EXPECT_EQ(a.holder.box_mac, "C0FFEE000001");
    }

    first.claim.reset();
    EXPECT_EQ(claims.claim(ep, as_handle("A1B2C3D4E500")).result, HostClaims::Result::claimed);
}

// A holder killed outright leaves nothing held; a file left behind by a
// holder that is gone (whatever it says) is taken over.
TEST(HostClaims, KilledHolderAndStaleFilesNeverKeepAnEndpoint) {
    TempFolder dir;
    HostClaims claims(dir.path);
    const std::string ep = HostClaims::device_endpoint("/dev/ttyACM7");
    ClaimingChild holder(dir.path, ep, as_handle("A1B2C3D4E500"), 60000);
    EXPECT_EQ(claims.claim(ep, as_handle("X"), 0).result, HostClaims::Result::held);
    holder.kill_hard();
    // At once: no waiting for a time-out of any kind.
    HostClaims::Attempt a = claims.claim(ep, as_handle("A1B2C3D4E501"), 0);
    ASSERT_EQ(a.result, HostClaims::Result::claimed);
    a.claim.reset();

    // Files as a crashed program, or an older one, leaves them.
    for (const std::string& text : {std::string("pid 999999\npurpose handle\nmac A1B2C3D4E500\n"),
                                   std::string(""), std::string(4096, 'x')}) {
        { std::ofstream(dir.path + "/stale.claim") << text; }
        std::string why;
        std::unique_ptr<ClaimFile> f;
        ASSERT_EQ(ClaimFile::try_take(dir.path + "/stale.claim", &f, &why), ClaimFile::Outcome::taken) << why;
        EXPECT_TRUE(f->write_text("pid 1\n"));
        EXPECT_EQ(read_claim_text(dir.path + "/stale.claim"), "pid 1\n");
    }
}

// A probe's claim is waited for (it ends within moments); a handle's is not.
TEST(HostClaims, AProbeIsWaitedForAHandleIsNot) {
    TempFolder dir;
    HostClaims claims(dir.path);
    const std::string ep = HostClaims::net_endpoint("127.0.0.1", 40010);
    ClaimHolder probe;  // a probe by default
    {
        ClaimingChild prober(dir.path, ep, probe, 200);
        HostClaims::Attempt a = claims.claim(ep, as_handle("A1"), HostClaims::kProbeWaitMs);
        EXPECT_EQ(a.result, HostClaims::Result::claimed);
    }
    {
        // A probe that outlasts the wait: given up on, reported as held.
        ClaimingChild prober(dir.path, ep, probe, 10000);
        HostClaims::Attempt a = claims.claim(ep, as_handle("A1"), 100);
        EXPECT_EQ(a.result, HostClaims::Result::held);
        EXPECT_TRUE(a.holder.probing());
    }
    {
        ClaimingChild handle(dir.path, ep, as_handle("A1"), 10000);
        HostClaims::Attempt a = claims.claim(ep, as_handle("A1"), HostClaims::kProbeWaitMs);
        EXPECT_EQ(a.result, HostClaims::Result::held);
        EXPECT_FALSE(a.holder.probing());
    }
}

// A folder this user cannot have as a private one of its own, or a claim
// file that cannot be made: claims are off, one log line says so, and
// everything goes on as without them.
TEST(HostClaims, UnusableFolderTurnsClaimsOffWithOneLine) {
    TempFolder dir;
    { std::ofstream(dir.sub("a-file")) << "x"; }
    ASSERT_EQ(::mkdir(dir.sub("open-to-all").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.sub("open-to-all").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir.sub("others").c_str(), 0700), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(dir.sub("others").c_str(), 65534, 65534), 0);
    }
    struct Case {
        const char* name;
        std::string folder;
        std::string why;
    } cases[] = {
        {"a file where the folder should be", dir.sub("a-file"), "not a folder"},
        {"below a file", dir.sub("a-file") + "/krosdk", "Not a directory"},
        {"others may write there", dir.sub("open-to-all"), "not this user's private folder"},
        {"relative", "claims", "no absolute folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        HostClaims claims(c.folder);
        for (int i = 0; i < 3; ++i) {
            HostClaims::Attempt a = claims.claim(HostClaims::net_endpoint("127.0.0.1", 40020), as_handle("A1"));
            EXPECT_EQ(a.result, HostClaims::Result::off);
            EXPECT_EQ(a.claim, nullptr);
        }
        EXPECT_EQ(log.count({"host-wide claims off (", c.why}), 1u);
        EXPECT_EQ(log.lines().size(), 1u);
    }
    if (root) {
        LogCapture log;
        HostClaims claims(dir.sub("others"));
        EXPECT_FALSE(claims.enabled());
        EXPECT_EQ(log.count("not this user's private folder"), 1u);
    }
    // The folder is fine but one endpoint's file cannot be made.
    LogCapture log;
    HostClaims claims(dir.sub("fine"));
    ASSERT_TRUE(claims.enabled());
    const std::string ep = HostClaims::net_endpoint("127.0.0.1", 40021);
    ASSERT_EQ(::mkdir((dir.sub("fine") + "/net-" + claim_network_scope() + "-127.0.0.1-40021.claim").c_str(), 0700), 0);
    EXPECT_EQ(claims.claim(ep, as_handle("A1")).result, HostClaims::Result::off);
    EXPECT_EQ(log.count("no claim on " + ep), 1u);
}

// The user's folder: the session's runtime folder when there is one, else a
// private folder in /tmp; a runtime folder that is no folder turns claims off.
TEST(HostClaims, TheUsersFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    {
        HostClaims claims;
        HostClaims::Attempt a = claims.claim(HostClaims::net_endpoint("127.0.0.1", 40030), as_handle("A1"));
        ASSERT_EQ(a.result, HostClaims::Result::claimed);
        struct stat st {};
        EXPECT_EQ(::stat((dir.path + "/krosdk").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ::setenv("XDG_RUNTIME_DIR", "/dev/null", 1);
    {
        LogCapture log;
        HostClaims claims;
        EXPECT_FALSE(claims.enabled());
        EXPECT_EQ(log.count("host-wide claims off (/dev/null/krosdk: "), 1u);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    {
        std::string folder, why;
        EXPECT_TRUE(claim_folder(&folder, &why)) << why;
        EXPECT_EQ(folder, "/tmp/krosdk-" + std::to_string(::geteuid()));
    }
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}
