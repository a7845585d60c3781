/*
 * Checks that the free thread and log functions share state with the single process context: a
 * thread started through one side is named, joined and forgotten through the other.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "my_thread.h"
#include "runtime_process.h"
#include "wq_log.h"

// The free functions of the runtime work on the process's context.
TEST(RuntimeProcess, FreeFunctionsUseTheProcessContext) {
    RuntimeProcess& rt = RuntimeProcess::get();
    EXPECT_EQ(&rt, &RuntimeProcess::get());
    EXPECT_EQ(&rt.logger(), &AsyncLogger::get_ins());

    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    const auto id = MyThread::commit("via_free_function", [gate] { gate.wait(); });
    EXPECT_EQ(rt.threads().get_name(id), "via_free_function");
    release.set_value();
    rt.threads().join(id);
    EXPECT_EQ(MyThread::get_name(id), MyThread::null_str);

    // This body may have ended before the lookup; the name stays until join drops it.
    const auto id2 = rt.threads().commit("via_context", [] {});
    EXPECT_EQ(MyThread::get_name(id2), "via_context");
    MyThread::join(id2);
    EXPECT_EQ(rt.threads().get_name(id2), ThreadRegistry::kUnknownName);
}
