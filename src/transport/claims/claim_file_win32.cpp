/*
 * Keeps a claim as an exclusive lock on a file handle that stays open for the life of the
 * ClaimFile. try_take opens the file, locks it and only then builds the object, so a ClaimFile
 * starts out with a valid, locked handle. The holder writes its text through that handle, while
 * read_claim_text opens one of its own. Paths come in as UTF-8 and are converted to UTF-16 for the
 * system calls.
 */
#include <windows.h>

#include <string>

#include "claim_file.h"

struct ClaimFile::Os {
    HANDLE h = INVALID_HANDLE_VALUE;
};

namespace {

// The lock covers one byte far past any holder's text, so that others can
// still read the text while the file is held.
constexpr DWORD kLockOffsetHigh = 1;

// The first call measures, the second converts. The length is passed in, so no terminator is
// counted: the two bytes of U+00E9 give n = 1. A failed conversion gives an empty string.
std::wstring wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::string error_text(DWORD err) { return "error " + std::to_string(err); }

}  // namespace

ClaimFile::ClaimFile(std::unique_ptr<Os> os) : m_os(std::move(os)) {}

ClaimFile::~ClaimFile() {
    // Closing the handle drops the lock; the file stays for the next taker
    // (a file removed while another process has it open could not be
    // opened anew until that one closes it).
    ::CloseHandle(m_os->h);
}

ClaimFile::Outcome ClaimFile::try_take(const std::string& path, std::unique_ptr<ClaimFile>* out, std::string* why) {
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        *why = path + ": " + error_text(err);
        return Outcome::failed;
    }
    // OffsetHigh = 1 puts the locked byte at offset 4294967296. Windows allows a lock past the end
    // of a file, and the file does not grow for it.
    OVERLAPPED ov{};
    ov.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        // Taken before CloseHandle, which may change the last error.
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return Outcome::held_elsewhere;
        *why = path + ": " + error_text(err);
        return Outcome::failed;
    }
    auto os = std::make_unique<Os>();
    os->h = h;
    out->reset(new ClaimFile(std::move(os)));
    return Outcome::taken;
}

bool ClaimFile::write_text(const std::string& text) {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(m_os->h, zero, nullptr, FILE_BEGIN)) return false;
    DWORD written = 0;
    if (!text.empty() &&
        (!::WriteFile(m_os->h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
         written != text.size()))
        return false;
    // Cuts the file at the pointer, which stands just past the new text: 40 bytes written over an
    // earlier holder's 60 leave 40. Without this the old tail would be read as part of the new
    // text.
    return ::SetEndOfFile(m_os->h) != 0;
}

std::string read_claim_text(const std::string& path) {
    // The holder has the file open for writing, so this open would fail with a sharing violation
    // without FILE_SHARE_WRITE.
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    char buf[kClaimTextMax];
    DWORD n = 0;
    const BOOL ok = ::ReadFile(h, buf, sizeof buf, &n, nullptr);
    ::CloseHandle(h);
    return ok && n > 0 ? std::string(buf, n) : std::string();
}

bool claim_folder_at(const std::string& folder, std::string* why) {
    if (folder.empty()) {
        *why = "no folder";
        return false;
    }
    if (!::CreateDirectoryW(wide(folder).c_str(), nullptr)) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_ALREADY_EXISTS) {
            *why = folder + ": " + error_text(err);
            return false;
        }
    }
    // A plain file of that name also gives ERROR_ALREADY_EXISTS, so the attributes decide. A
    // reparse point is refused because it may lead to another folder.
    const DWORD attrs = ::GetFileAttributesW(wide(folder).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *why = folder + ": not a folder";
        return false;
    }
    return true;
}

bool claim_folder(std::string* folder, std::string* why) {
    // The user's own temporary folder: other users' programs cannot write
    // there.
    wchar_t tmp[MAX_PATH + 1];
    // On success n leaves out the terminator and the path ends in a backslash, so the folder's
    // name is appended directly. A buffer too small would give the size needed, hence the check
    // against MAX_PATH.
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH) {
        *why = "no temporary folder";
        return false;
    }
    *folder = narrow(std::wstring(tmp, n)) + "KroSDK-claims";
    return claim_folder_at(*folder, why);
}

std::string claim_path(const std::string& folder, const std::string& file) { return folder + "\\" + file; }

long long claim_process_id() { return static_cast<long long>(::GetCurrentProcessId()); }

std::string claim_network_scope() { return std::string(); }
