/*
 * Each constructor builds the full message up front, so what() only returns a pointer into the
 * exception's own string and stays valid while that object lives.
 */
#include "serial_errors.h"

IOException::IOException(const std::string& file, int line, const std::string& description)
    : m_description(description),
      m_what("IO Exception: " + description + ", file " + file + ", line " + std::to_string(line) +
             ".") {}

SerialException::SerialException(const std::string& description)
    : m_what("SerialException " + description + " failed.") {}

PortNotOpenedException::PortNotOpenedException(const std::string& description)
    : m_what("PortNotOpenedException " + description + " failed.") {}
