#include "box_sim.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#include "pty_link.h"

namespace kro_sim {

BoxSim::BoxSim(BoxConfig cfg, PtyOptions opt)
    : BoxLogic(std::move(cfg)), m_opt(opt), m_runner(*this, opt.out_queue_limit) {
    if (m_opt.stable_name) {
        char tmpl[] = "/tmp/kro-sim-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("box sim: mkdtemp failed");
        m_dir = tmpl;
        m_alias = m_dir + "/ttyKRO0";
    }
    replug();
}

BoxSim::~BoxSim() {
    m_runner.attach(nullptr);
    if (!m_dir.empty()) (void)::rmdir(m_dir.c_str());
}

std::string BoxSim::port_name() const {
    std::lock_guard<std::mutex> lk(m_name_mu);
    return m_port_name;
}

std::string BoxSim::pty_path() const {
    std::lock_guard<std::mutex> lk(m_name_mu);
    return m_pty_path;
}

bool BoxSim::plugged() const { return m_runner.attached(); }

void BoxSim::unplug() {
    m_runner.attach(nullptr);
    std::lock_guard<std::mutex> lk(m_name_mu);
    m_port_name.clear();
    m_pty_path.clear();
}

void BoxSim::replug() {
    m_runner.attach(nullptr);  // the old terminal (and alias) goes first
    auto link = std::make_unique<PtyLink>(m_alias);
    {
        std::lock_guard<std::mutex> lk(m_name_mu);
        m_port_name = link->name();
        m_pty_path = link->slave_path();
    }
    m_runner.attach(std::move(link));
}

}  // namespace kro_sim
