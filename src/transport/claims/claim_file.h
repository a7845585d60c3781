// One lock file that at most one open of it holds at a time, on this
// computer, whichever process made the open; the system lets go of it when
// its holder closes it or ends, however it ends. A claim file carries a short
// text from its holder, which others may read while it is held. One file per
// platform: flock() (claim_file_posix.cpp), LockFileEx on a byte past the
// text (claim_file_win32.cpp).
//
// The folder the files live in is private to the user: made on first use
// with access for the user alone, and refused when it is not the user's own.
#pragma once
#include <memory>
#include <string>

class ClaimFile {
public:
    enum class Outcome {
        taken,           // *out holds the file
        held_elsewhere,  // another open holds it now
        failed,          // it cannot be made or locked (*why says why)
    };

    // Opens (creating) `path` and locks it without waiting. A stale file a
    // process left behind when it ended is taken over.
    static Outcome try_take(const std::string& path, std::unique_ptr<ClaimFile>* out, std::string* why);

    // Lets go: the next taker may come at once.
    ~ClaimFile();
    ClaimFile(const ClaimFile&) = delete;
    ClaimFile& operator=(const ClaimFile&) = delete;

    // Replaces the holder's text; false when it could not be written (the
    // claim holds all the same).
    bool write_text(const std::string& text);

private:
    struct Os;
    explicit ClaimFile(std::unique_ptr<Os> os);
    std::unique_ptr<Os> m_os;
};

// At most this much of a holder's text is read.
constexpr size_t kClaimTextMax = 512;

// The text of the claim file at `path`, read without taking it; empty when
// there is none or it cannot be read.
std::string read_claim_text(const std::string& path);

// The user's folder for claim files, made when missing; false (and *why)
// when there is none this user alone may write.
bool claim_folder(std::string* folder, std::string* why);
// Checks (and makes, when missing) a folder given by the caller the same way.
bool claim_folder_at(const std::string& folder, std::string* why);

// `folder` joined with `file` in the platform's way.
std::string claim_path(const std::string& folder, const std::string& file);

// This process's id, as other programs see it.
long long claim_process_id();

// What tells this process's network apart from other networks on the same
// computer (Linux network namespaces, where one IP address and port may be
// two different endpoints); empty where there is only one.
std::string claim_network_scope();
