/*
 * Moves the box behaviour of BoxLogic on and off a pseudo-terminal held by m_runner. unplug()
 * clears the public name but m_last_name survives, so replug() can show it again if the old link
 * resumes; otherwise it opens a new terminal.
 */
#include "box_sim.h"

#include <memory>

#include "pty_link.h"

namespace kro_sim {

BoxSim::BoxSim(BoxConfig cfg, PtyOptions opt) : BoxLogic(std::move(cfg)), m_runner(*this, opt.out_queue_limit) {
    replug();
}

// Detaches the link while the members and the BoxLogic base that m_runner refers to still exist.
BoxSim::~BoxSim() { m_runner.attach(nullptr); }

std::string BoxSim::port_name() const {
    std::lock_guard<std::mutex> lk(m_name_mu);
    return m_port_name;
}

bool BoxSim::plugged() const { return m_runner.attached(); }

bool BoxSim::name_kept() const {
    std::lock_guard<std::mutex> lk(m_name_mu);
    return m_kept;
}

void BoxSim::unplug() {
    const bool kept = m_runner.suspend();
    std::lock_guard<std::mutex> lk(m_name_mu);
    m_kept = kept;
    m_port_name.clear();
}

void BoxSim::replug() {
    if (m_runner.attached()) return;
    if (m_runner.resume()) {
        std::lock_guard<std::mutex> lk(m_name_mu);
        m_port_name = m_last_name;
        return;
    }
    auto link = std::make_unique<PtyLink>();
    const std::string name = link->slave_path();
    m_runner.attach(std::move(link));
    std::lock_guard<std::mutex> lk(m_name_mu);
    m_port_name = m_last_name = name;
}

}  // namespace kro_sim
