// Error kinds raised by byte channels. Callers catch std::exception, log
// what() and decide (skip a port, reopen later).
#pragma once
#include <exception>
#include <string>

class IOException : public std::exception {
public:
    // what(): "IO Exception: <description>, file <file>, line <line>."
    IOException(const std::string& file, int line, const std::string& description);
    const char* what() const noexcept override { return m_what.c_str(); }
    const std::string& description() const noexcept { return m_description; }

private:
    std::string m_description;
    std::string m_what;
};

class SerialException : public std::exception {
public:
    // what(): "SerialException <description> failed."
    explicit SerialException(const std::string& description);
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    std::string m_what;
};

class PortNotOpenedException : public std::exception {
public:
    // what(): "PortNotOpenedException <description> failed."
    explicit PortNotOpenedException(const std::string& description);
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    std::string m_what;
};

// Another program holds the port: this computer's claim on it, the system's
// exclusive open, or the hub that serves the box to someone else. Nothing
// has been sent to the box.
// what(): "busy: held by another program" and, when known, " (<detail>)",
// e.g. "(pid 4242)".
class PortBusyException : public std::exception {
public:
    struct Holder {
        long long pid = 0;     // 0: not known
        bool probing = false;  // the holder is a discovery probe
        std::string box_mac;   // the box the holder says it holds; empty when not known
        std::string box_id;
        std::string detail;    // who, as far as known: "pid 4242", the hub's word
    };
    explicit PortBusyException(Holder holder);
    const char* what() const noexcept override { return m_what.c_str(); }
    const Holder& holder() const noexcept { return m_holder; }

private:
    Holder m_holder;
    std::string m_what;
};

// Raises IOException carrying the raising source location.
#define THROW_IO_EXCEPTION(description) throw IOException(__FILE__, __LINE__, (description))
