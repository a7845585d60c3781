/*
 * Each constructor composes its full message up front, so the noexcept what() only hands out
 * stored text.
 */
#include "serial_errors.h"

#include <utility>

IOException::IOException(const std::string& file, int line, const std::string& description)
    : m_description(description),
      m_what("IO Exception: " + description + ", file " + file + ", line " + std::to_string(line) +
             ".") {}

SerialException::SerialException(const std::string& description)
    : m_what("SerialException " + description + " failed.") {}

PortNotOpenedException::PortNotOpenedException(const std::string& description)
    : m_what("PortNotOpenedException " + description + " failed.") {}

// The message reads m_holder because the parameter has been moved from; this relies on m_holder
// being declared before m_what.
PortBusyException::PortBusyException(Holder holder)
    : m_holder(std::move(holder)),
      m_what("busy: held by another program" + (m_holder.detail.empty() ? std::string() : " (" + m_holder.detail + ")")) {}
