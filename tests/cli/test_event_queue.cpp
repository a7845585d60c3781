// The queue from the library's callbacks to the tool's main thread: it holds
// a bounded number of events when the main thread falls behind, counts what
// it drops, keeps state changes in a reserve of their own and accepts again
// once drained.
#include <gtest/gtest.h>

#include "record_events.h"

using namespace kro_cli;

namespace {

RecordEvent block(int64_t notify_id) {
    DataBlock b;
    b.notify_id = notify_id;
    b.pkg_id = notify_id;
    b.eeg_ch = 2;
    b.eeg_n = 1;
    b.eeg = {1, 2};
    return RecordEvent{std::move(b)};
}

void fill(EventQueue* q) {
    for (size_t i = 0; i < EventQueue::kMaxEvents; ++i) ASSERT_TRUE(q->push(block(static_cast<int64_t>(i))));
}

}  // namespace

TEST(EventQueue, WhenFullDropsAndCountsDataButKeepsStateChangesInTheirReserve) {
    struct Case {
        const char* name;
        RecordEvent event;
        bool kept;  // with kMaxEvents data events queued
    };
    const Case cases[] = {
        {"data block", block(99999), false},
        {"trigger", RecordEvent{TriggerEvent{5, 1, 2}}, false},
        {"loss", RecordEvent{LossEvent{3, 4, 40}}, false},
        {"box lost", RecordEvent{StateEvent::box_disconnected}, true},
        {"acquisition started", RecordEvent{StateEvent::record_started}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventQueue q;
        Doorbell bell;
        q.set_doorbell(&bell);
        fill(&q);
        bell.wait(0);  // forget the rings of the fill
        RecordEvent e = c.event;
        EXPECT_EQ(q.push(std::move(e)), c.kept);
        EXPECT_EQ(q.dropped(), c.kept ? 0 : 1);
        EXPECT_EQ(bell.wait(0), c.kept) << "the reader is woken for what is queued only";

        // Drained, the queue hands over everything it kept, in order, and
        // takes events again; the count of drops stays.
        const std::vector<RecordEvent> got = q.wait_pop(0);
        ASSERT_EQ(got.size(), EventQueue::kMaxEvents + (c.kept ? 1 : 0));
        EXPECT_EQ(std::get<DataBlock>(got[EventQueue::kMaxEvents - 1]).notify_id,
                  static_cast<int64_t>(EventQueue::kMaxEvents - 1));
        EXPECT_TRUE(q.push(block(0)));
        EXPECT_EQ(q.dropped(), c.kept ? 0 : 1);
    }
}

TEST(EventQueue, StateChangesBeyondTheirReserveAreDroppedToo) {
    EventQueue q;
    fill(&q);
    for (size_t i = 0; i < EventQueue::kStateReserve; ++i)
        ASSERT_TRUE(q.push(RecordEvent{i % 2 == 0 ? StateEvent::head_disconnected : StateEvent::head_connected}));
    EXPECT_FALSE(q.push(RecordEvent{StateEvent::head_disconnected}));
    EXPECT_FALSE(q.push(block(1)));
    EXPECT_EQ(q.dropped(), 2);
    EXPECT_EQ(q.wait_pop(0).size(), EventQueue::kMaxEvents + EventQueue::kStateReserve);
}
