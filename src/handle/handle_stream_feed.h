// Drives one handle's stream handling (answer scan, frame cutting, check
// value, dispatch, head state, trigger timing and data path) with bytes the
// caller gives instead of bytes read from a channel: no port, no worker
// thread, every callback on the calling thread. For fuzzing and for tests of
// what a box stream does to a handle.
//
//   HandleStreamFeed feed(0xA1B2C3D4E5F6, 102, &my_clock);
//   feed.handle().register_data_notify(&on_data);
//   feed.set_acquisition(true);
//   feed.feed(bytes, n);   // one worker pass per 10240 bytes
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "KroSDK.h"

class KroHandleCpp;
class HandleWorker;

class HandleStreamFeed {
public:
    // A handle for box `box_mac` with a head of `head_type`; get_time null
    // means the wall clock. Throws std::bad_alloc.
    HandleStreamFeed(KroMac box_mac, int32_t head_type, FuncKroGetTime get_time);
    ~HandleStreamFeed();
    HandleStreamFeed(const HandleStreamFeed&) = delete;
    HandleStreamFeed& operator=(const HandleStreamFeed&) = delete;

    // For registering callbacks and reading state.
    KroHandleCpp& handle() { return *m_handle; }

    // The application's wish for data, as kro_sdk_start_acq / kro_sdk_stop_acq
    // leave it once their command is written. The worker acts on it at the
    // start of the next pass.
    void set_acquisition(bool wanted);

    // Bytes as the channel would have delivered them, in passes of at most
    // the worker's read size.
    void feed(const uint8_t* data, size_t len);

private:
    std::unique_ptr<KroHandleCpp> m_handle;
    std::unique_ptr<HandleWorker> m_worker;
};
