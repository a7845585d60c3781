// A datagram on the announcement port as the notification pipe's consumer
// side sees it: a consumer announcement is parsed and offered to a pipe
// sender, which must accept only a loopback destination. Nothing is sent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KroSDK.h"
#include "hub_messages.h"
#include "msg_pipe.h"
#include "my_socket.h"
#include "fuzz_quiet_log.h"

namespace {

volatile uint64_t g_sink = 0;
uint32_t g_now = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    // One sender for the whole run: each consumer announcement either
    // replaces its destination or leaves it unchanged. Its clock moves on
    // per input, so the consumer also falls silent now and then.
    static GMsgPIPE* sender = new GMsgPIPE([] { return g_now; });
    g_now += 997;

    if (size > hub_max_datagram) return 0;  // the listener reads no more than this
    ConsumerAnnouncement adv;
    if (!parse_consumer_announcement(data, size, adv)) return 0;
    const bool accepted = sender->set_notify_en(adv.ip, adv.port);
    const std::string dest = sender->current_consumer();
    if (accepted) {
        // The destination the pipe would send to is on this computer.
        const std::string ip = dest.substr(0, dest.rfind(':'));
        if (!MySocket::is_loopback_ipv4(ip)) __builtin_trap();
    }
    g_sink = g_sink + dest.size() + sender->get_notify_en();
    return 0;
}
