// The serial ports this process holds open, by name. The Windows driver
// refuses a second open of a port, but not every implementation of its API
// does; the serial channel refuses it itself, by claiming the port's name
// here before it keeps the port. Names are compared without regard to case
// (Windows device names are case-insensitive).
//
// The process's set (process()) is made on first use and never destroyed
// (ports may still be closed while the process exits); it sits in the
// process-wide state after the runtime's logger and thread registry and
// before discovery's parts (see KroProcess). Tests build sets of their own.
#pragma once
#include <mutex>
#include <set>
#include <string>

class OpenPortSet {
public:
    OpenPortSet() = default;
    OpenPortSet(const OpenPortSet&) = delete;
    OpenPortSet& operator=(const OpenPortSet&) = delete;

    // The process's set.
    static OpenPortSet& process();

    // Claims `name` when no one holds it: true, and it is held until
    // release(). False, and nothing changes, when it is held already.
    bool claim(const std::string& name) {
        return claim(name, [] {});
    }

    // The same, opening the port by open() first: open() runs only when the
    // name is free, under the set's lock (so no other claim or release of
    // the set runs meanwhile, and a second open of the same port waits for
    // the first to finish), and the name is claimed only when open()
    // returns. An exception from open() leaves the name free and passes on.
    template <class Open>
    bool claim(const std::string& name, Open&& open) {
        const std::string k = key(name);
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_names.count(k) != 0) return false;
        open();
        m_names.insert(k);
        return true;
    }

    // Frees `name`; a name not held is ignored.
    void release(const std::string& name);

    bool held(const std::string& name);

private:
    static std::string key(const std::string& name);

    std::mutex m_lock;
    std::set<std::string> m_names;  // upper case
};
