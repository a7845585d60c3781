#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "claim_file.h"

struct ClaimFile::Os {
    int fd = -1;
    std::string path;
};

namespace {

// A taker may open the file just before its holder removes it; it then
// holds a file nobody else can find, and tries again with a fresh one.
constexpr int kMaxRenewals = 8;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

ClaimFile::ClaimFile(std::unique_ptr<Os> os) : m_os(std::move(os)) {}

ClaimFile::~ClaimFile() {
    // Removed while still locked, so that whoever opened the old file and
    // locks it next sees that it is gone and opens anew.
    (void)::unlink(m_os->path.c_str());
    (void)::close(m_os->fd);
}

ClaimFile::Outcome ClaimFile::try_take(const std::string& path, std::unique_ptr<ClaimFile>* out, std::string* why) {
    for (int i = 0; i < kMaxRenewals; ++i) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *why = path + ": " + errno_text(errno);
            return Outcome::failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            (void)::close(fd);
            if (err == EWOULDBLOCK) return Outcome::held_elsewhere;
            *why = path + ": " + errno_text(err);
            return Outcome::failed;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            auto os = std::make_unique<Os>();
            os->fd = fd;
            os->path = path;
            out->reset(new ClaimFile(std::move(os)));
            return Outcome::taken;
        }
        (void)::close(fd);  // its holder removed it meanwhile
    }
    return Outcome::held_elsewhere;
}

bool ClaimFile::write_text(const std::string& text) {
    if (::ftruncate(m_os->fd, 0) != 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(m_os->fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_claim_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::string();
    char buf[kClaimTextMax];
    ssize_t n;
    do {
        n = ::pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    (void)::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool claim_folder_at(const std::string& folder, std::string* why) {
    if (folder.empty() || folder[0] != '/') {
        *why = "no absolute folder";
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = folder + ": " + errno_text(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        *why = folder + ": " + errno_text(errno);
        return false;
    }
    // Another user's folder, or one others may write, could hold files that
    // claim this user's boxes or point elsewhere.
    if (!S_ISDIR(st.st_mode)) {
        *why = folder + ": not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        *why = folder + ": not this user's private folder";
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *why = folder + ": " + errno_text(errno);
        return false;
    }
    return true;
}

bool claim_folder(std::string* folder, std::string* why) {
    // The session's runtime folder when there is one; it is the user's own
    // and goes with the session. Else a folder of the user's own in /tmp.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        *folder = std::string(runtime) + "/krosdk";
    } else {
        *folder = "/tmp/krosdk-" + std::to_string(static_cast<unsigned long long>(::geteuid()));
    }
    return claim_folder_at(*folder, why);
}

std::string claim_path(const std::string& folder, const std::string& file) { return folder + "/" + file; }

long long claim_process_id() { return static_cast<long long>(::getpid()); }

std::string claim_network_scope() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) return std::string();
    return "ns" + std::to_string(static_cast<unsigned long long>(st.st_ino));
}
