// The serial port on the Win32 communications API. The Timeout record's five
// fields are handed to the driver one to one (COMMTIMEOUTS), so the read and
// write time-out behaviours are the driver's own. One exception: a read that
// returns on its first bytes (read interval and multiplier both the maximum)
// waits for a received-character event instead, because not every
// implementation of the API knows that special case (Wine treats it as a
// nearly endless total time). The handle is opened for overlapped I/O: a
// synchronous handle would hold a write back until the worker's read in
// progress has timed out.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "endpoint_claim.h"
#include "host_claims.h"
#include "open_port_set.h"
#include "serial_errors.h"
#include "serial_timeout_model.h"
#include "tty_port.h"

namespace {

HANDLE handle_of(intptr_t dev) { return reinterpret_cast<HANDLE>(dev); }

// Bytes the driver holds for reading; false (and the error number) when the
// device no longer answers.
bool queued_bytes(HANDLE h, DWORD* q, DWORD* err) {
    DWORD errors = 0;
    COMSTAT st{};
    if (!::ClearCommError(h, &errors, &st)) {
        *err = ::GetLastError();
        return false;
    }
    *q = st.cbInQue;
    return true;
}

// "COM3" -> "\\.\COM3": the device namespace is the only way to reach
// COM10 and above, and it works for the lower numbers too.
std::string device_path(const std::string& name) {
    if (name.compare(0, 4, "\\\\.\\") == 0) {
        return name;
    }
    return "\\\\.\\" + name;
}

COMMTIMEOUTS comm_timeouts(const Timeout& t) {
    COMMTIMEOUTS ct{};
    ct.ReadIntervalTimeout = t.inter_byte_timeout;
    ct.ReadTotalTimeoutConstant = t.read_timeout_constant;
    ct.ReadTotalTimeoutMultiplier = t.read_timeout_multiplier;
    ct.WriteTotalTimeoutConstant = t.write_timeout_constant;
    ct.WriteTotalTimeoutMultiplier = t.write_timeout_multiplier;
    return ct;
}

// One overlapped transfer, waited for until the driver's time-out ends it.
// Returns the byte count, or -1 with the error number in *err.
long long transfer(HANDLE h, bool reading, void* buf, DWORD size, DWORD* err) {
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) {
        *err = ::GetLastError();
        return -1;
    }
    DWORD n = 0;
    BOOL ok = reading ? ::ReadFile(h, buf, size, &n, &ov) : ::WriteFile(h, buf, size, &n, &ov);
    if (!ok) {
        DWORD e = ::GetLastError();
        if (e == ERROR_IO_PENDING) {
            ok = ::GetOverlappedResult(h, &ov, &n, TRUE);
            if (!ok) e = ::GetLastError();
        }
        if (!ok) {
            if (e == ERROR_IO_PENDING || e == ERROR_IO_INCOMPLETE) {
                ::CancelIo(h);
            }
            ::CloseHandle(ov.hEvent);
            // A time-out is not a failure: what arrived counts.
            if (e == ERROR_TIMEOUT || e == WAIT_TIMEOUT) return n;
            *err = e;
            return -1;
        }
    }
    ::CloseHandle(ov.hEvent);
    return n;
}

// The "first bytes" read: what is there at once; else the bytes that come
// with the first received-character event within wait_ms; else 0.
long long read_first_bytes(HANDLE h, uint8_t* buf, DWORD size, DWORD wait_ms, DWORD* err) {
    const ULONGLONG start = ::GetTickCount64();
    DWORD q = 0;
    if (!queued_bytes(h, &q, err)) return -1;
    // An event may end the wait without a byte to read (another event kind,
    // a changed mask); the wait goes on for the rest of the time.
    for (;;) {
        if (q != 0) break;
        const ULONGLONG spent = ::GetTickCount64() - start;
        if (wait_ms != INFINITE && spent >= wait_ms) return 0;
        const DWORD left = wait_ms == INFINITE ? INFINITE : static_cast<DWORD>(wait_ms - spent);
        OVERLAPPED ov{};
        ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (ov.hEvent == nullptr) {
            *err = ::GetLastError();
            return -1;
        }
        DWORD mask = 0;
        if (::WaitCommEvent(h, &mask, &ov)) {
            ::Sleep(1);  // an event already there: no spinning on it
        } else {
            const DWORD e = ::GetLastError();
            if (e == ERROR_INVALID_PARAMETER) {
                // The driver takes one event wait at a time, and the wait
                // that the last read ended may still be winding down
                // (Wine's serial driver ends it on a thread of its own).
                // Poll the queue until it is gone or the time is up.
                ::CloseHandle(ov.hEvent);
                ::Sleep(1);
                if (!queued_bytes(h, &q, err)) return -1;
                continue;
            }
            if (e != ERROR_IO_PENDING) {
                ::CloseHandle(ov.hEvent);
                *err = e;
                return -1;
            }
            // A byte that came just before the wait began shows here.
            DWORD now = 0;
            if (queued_bytes(h, &now, err) && now == 0) {
                (void)::WaitForSingleObject(ov.hEvent, left);
            }
            DWORD n = 0;
            if (!::GetOverlappedResult(h, &ov, &n, FALSE)) {
                // Setting the mask again ends a pending event wait on every
                // driver; the cancel alone may leave it waiting for a byte.
                (void)::SetCommMask(h, EV_RXCHAR);
                ::CancelIoEx(h, &ov);
                (void)::GetOverlappedResult(h, &ov, &n, TRUE);
            }
        }
        ::CloseHandle(ov.hEvent);
        if (!queued_bytes(h, &q, err)) return -1;
    }
    return transfer(h, true, buf, std::min(q, size), err);
}

}  // namespace

void TtyPort::setTimeout(const Timeout& timeout) {
    std::lock_guard<std::mutex> lk(m_cfg_mtx);
    m_timeout = timeout;
    const Device dev = m_fd.load();
    if (dev != kNoDevice) {
        COMMTIMEOUTS ct = comm_timeouts(timeout);
        (void)::SetCommTimeouts(handle_of(dev), &ct);
    }
}

int TtyPort::configure(Device dev) const {
    HANDLE h = handle_of(dev);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
        return static_cast<int>(::GetLastError());
    }
    // Raw 8N1 without hardware or software flow control.
    dcb.BaudRate = m_baudrate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(h, &dcb)) {
        return static_cast<int>(::GetLastError());
    }
    COMMTIMEOUTS ct = comm_timeouts(getTimeout());
    if (!::SetCommTimeouts(h, &ct)) {
        return static_cast<int>(::GetLastError());
    }
    (void)::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return 0;
}

void TtyPort::claim_device() {
    if (m_claimed) return;
    std::string key = m_name;
    for (char& c : key) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    m_claim = claim_endpoint(HostClaims::device_endpoint(key), m_me);  // raises when busy
    m_claimed = true;
}

namespace {

// The driver's refusal of a port another program has open.
[[noreturn]] void throw_held_by_system() {
    PortBusyException::Holder h;
    throw PortBusyException(std::move(h));
}

}  // namespace

void TtyPort::open() {
    std::lock_guard<std::mutex> rl(m_read_mtx);
    std::lock_guard<std::mutex> wl(m_write_mtx);
    if (m_fd.load() != kNoDevice) {
        throw SerialException("Serial port already open.");
    }
    claim_device();
    // Share mode 0: the port is ours alone until it is closed. The driver
    // refuses a second open of a port, but not every implementation of the
    // API does; a port this process holds is refused here, with the
    // driver's "access denied".
    const std::string path = device_path(m_name);
    Device dev = kNoDevice;
    const bool claimed = OpenPortSet::process().claim(path, [&] {
        HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
                THROW_IO_EXCEPTION("Specified port, " + m_name + ", does not exist.");
            }
            if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) throw_held_by_system();
            THROW_IO_EXCEPTION("Unknown error opening the serial port: " + std::to_string(err));
        }
        dev = reinterpret_cast<Device>(h);
        if (int err = configure(dev)) {
            ::CloseHandle(h);
            THROW_IO_EXCEPTION("Unknown error opening the serial port: " + std::to_string(err));
        }
        (void)::SetCommMask(h, EV_RXCHAR);
    });
    if (!claimed) throw_held_by_system();  // this process holds it already
    m_fd.store(dev);
}

void TtyPort::close() {
    std::lock_guard<std::mutex> rl(m_read_mtx);
    std::lock_guard<std::mutex> wl(m_write_mtx);
    const Device dev = m_fd.exchange(kNoDevice);
    if (dev == kNoDevice) {
        return;
    }
    OpenPortSet::process().release(device_path(m_name));
    if (!::CloseHandle(handle_of(dev))) {
        THROW_IO_EXCEPTION("Error while closing serial port: " + std::to_string(::GetLastError()));
    }
}

size_t TtyPort::read(uint8_t* buf, size_t size) {
    std::lock_guard<std::mutex> lk(m_read_mtx);
    const Device dev = m_fd.load();
    if (dev == kNoDevice) {
        throw PortNotOpenedException("Serial::read");
    }
    if (size == 0) {
        return 0;
    }
    const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD err = 0;
    const SerialReadPlan plan = serial_read_plan(getTimeout(), size);
    const long long n =
        plan.return_on_first_bytes && !plan.immediate
            ? read_first_bytes(handle_of(dev), buf, want,
                               plan.total_ms == kSerialNoLimit ? INFINITE : static_cast<DWORD>(plan.total_ms), &err)
            : transfer(handle_of(dev), true, buf, want, &err);
    if (n < 0) {
        THROW_IO_EXCEPTION("Error while reading from the serial port: " + std::to_string(err));
    }
    return static_cast<size_t>(n);
}

size_t TtyPort::write(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lk(m_write_mtx);
    const Device dev = m_fd.load();
    if (dev == kNoDevice) {
        throw PortNotOpenedException("Serial::write");
    }
    if (size == 0) {
        return 0;
    }
    const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD err = 0;
    const long long n =
        transfer(handle_of(dev), false, const_cast<uint8_t*>(data), want, &err);
    if (n < 0) {
        THROW_IO_EXCEPTION("Error while writing to the serial port: " + std::to_string(err));
    }
    return static_cast<size_t>(n);
}
