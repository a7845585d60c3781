// What a handle knows about its box and head and shows to readers on any
// thread: the names, the descriptions it gives the notification pipe, the
// statistics of the current recording, and the head it keeps pinned in the
// MAC registry. The handle owns it; its worker borrows it to record a head
// change, a new recording and the blocks it sends down the pipe.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "KroSDK.h"
#include "msg_pipe.h"

class RecordStats;

// What the handle tells the notification pipe about its box or its head.
struct DeviceDescription {
    std::string mac;
    std::string id;
    std::string name;
};

class HandleFacts {
public:
    HandleFacts() = default;
    ~HandleFacts();  // unpins the head
    HandleFacts(const HandleFacts&) = delete;
    HandleFacts& operator=(const HandleFacts&) = delete;

    // Construction: the names and both pipe descriptions at once.
    void describe(const std::string& box_name, const DeviceDescription& box, const KroName& head_name,
                  const DeviceDescription& head);

    KroName head_name() const;
    std::string box_name() const;
    void set_box_name(const std::string& name);
    DeviceDescription box_description() const;
    DeviceDescription head_description() const;
    // A new head: its name and pipe description.
    void set_head(const KroName& name, const DeviceDescription& head);

    // Keeps `head` in the MAC registry while it is this handle's head (0:
    // none). Constructor, worker and destructor only.
    void pin_head(KroMac head);

    // Statistics of the current or last recording; readers take their own
    // copy of the pointer.
    std::shared_ptr<RecordStats> record_stats() const;
    void set_record_stats(std::shared_ptr<RecordStats> stats);

    // The notification pipe (worker thread).
    bool pipe_enabled() const;
    void pipe_send_data(const KroNotifyData& block, int64_t ori_time_stamp);
    void pipe_send_stimulation();

private:
    void store_on_pipe_locked(const std::string& key, const DeviceDescription& d);

    mutable std::mutex m_name_lock;  // names and descriptions
    KroName m_head_name{};
    std::string m_box_name;
    DeviceDescription m_box_desc;
    DeviceDescription m_head_desc;
    // Header (box and head descriptions) and sender of this handle's pipe
    // messages; its header changes under m_name_lock.
    MsgPIPE m_pipe;

    mutable std::mutex m_stats_lock;
    std::shared_ptr<RecordStats> m_record_stats;

    KroMac m_pinned_head = 0;
};
