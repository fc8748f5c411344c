#include "engine/PoolActivity.h"

#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

using Quillo::Sync::PoolActivity;

namespace {

struct Counter {
    Counter() : activity(this, &Counter::run) {}
    void run() {
        ++runs;
        while (holdUntilStopped && !activity.isStopped()) {
        }
        if (fail)
            throw std::runtime_error("scan failed");
    }
    PoolActivity<Counter> activity;
    std::atomic<int> runs{0};
    bool holdUntilStopped = false;
    bool fail = false;
};

TEST(PoolActivity, WaitReturnsAtOnceWhenNeverStartedAndAfterTheRunOtherwise) {
    Counter idle;
    idle.activity.wait();
    EXPECT_FALSE(idle.activity.isRunning());

    Counter held;
    held.holdUntilStopped = true;
    held.activity.start();
    EXPECT_TRUE(held.activity.isRunning());
    held.activity.start(); // a second start while it runs does nothing
    held.activity.stop();
    held.activity.wait();
    EXPECT_FALSE(held.activity.isRunning());
    EXPECT_TRUE(held.activity.isStopped());
    EXPECT_EQ(1, held.runs);

    held.activity.start(); // may run again, with the stop request cleared
    held.activity.stop();
    held.activity.wait();
    EXPECT_EQ(2, held.runs);
}

TEST(PoolActivity, AFailingRunStillEnds) {
    Poco::ThreadPool pool(1, 1);
    Counter failing;
    failing.fail = true;
    failing.activity.start(pool);
    failing.activity.wait();
    EXPECT_FALSE(failing.activity.isRunning());
    pool.joinAll();
}

// The worker deletes a finished scan as soon as wait() returns; the pool thread must be done with
// the object by then (the address sanitizer reports it otherwise).
TEST(PoolActivity, TheOwnerMayBeDeletedAsSoonAsWaitReturns) {
    Poco::ThreadPool pool(2, 4);
    for (int i = 0; i < 2000; ++i) {
        std::unique_ptr<Counter> owner(new Counter);
        owner->activity.start(pool);
        while (owner->activity.isRunning()) {
        }
        owner->activity.wait();
        owner.reset();
    }
    pool.joinAll();
}

} // namespace
