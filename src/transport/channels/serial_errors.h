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

// Raises IOException carrying the raising source location.
#define THROW_IO_EXCEPTION(description) throw IOException(__FILE__, __LINE__, (description))
