#include "handle_stream_feed.h"

#include <algorithm>

#include "q5_framer.h"
#include "handle_worker.h"
#include "kro_handle.h"

HandleStreamFeed::HandleStreamFeed(KroMac box_mac, int32_t head_type, FuncKroGetTime get_time)
    : m_handle(new KroHandleCpp(KroHandleCpp::Unattached{}, box_mac, head_type, get_time)),
      m_worker(std::make_unique<HandleWorker>(m_handle->worker_parts())) {}

// Members go in reverse order: the worker before the handle it refers to.
HandleStreamFeed::~HandleStreamFeed() = default;

void HandleStreamFeed::set_acquisition(bool wanted) { m_handle->worker_parts().link.acquisition_wanted = wanted; }

void HandleStreamFeed::feed(const uint8_t* data, size_t len) {
    if (len == 0) {
        m_worker->feed_chunk(data, 0);  // a pass that read nothing new
        return;
    }
    const size_t step = Q5Stream::kReadSize;
    for (size_t pos = 0; pos < len; pos += step) m_worker->feed_chunk(data + pos, std::min(step, len - pos));
}
