/*
 * Tests NotificationQueue as a first-in-first-out store of title, message and extra strings.
 * getNextItem fills the three out-parameters and returns false when nothing is waiting. Embedded
 * mode cuts the queue down to a single item. The last test has four producer threads inserting
 * while the main thread drains the queue.
 */
#include "basekit/NotificationQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Quillo::System::NotificationQueue;

TEST(NotificationQueue, FirstInFirstOut) {
    NotificationQueue queue;
    std::string title, message, extra;
    // An empty queue returns false; the out-parameters are not checked in that case.
    EXPECT_FALSE(queue.getNextItem(title, message, extra));
    queue.insertItem("Quillo Sync", "first", "");
    queue.insertItem("Quillo Sync", "second", "x", true);
    EXPECT_EQ(queue.size(), 2u);
    ASSERT_TRUE(queue.getNextItem(title, message, extra));
    EXPECT_EQ(title, "Quillo Sync");
    EXPECT_EQ(message, "first");
    EXPECT_EQ(extra, "");
    ASSERT_TRUE(queue.getNextItem(title, message, extra));
    EXPECT_EQ(message, "second");
    EXPECT_EQ(extra, "x");
    EXPECT_FALSE(queue.getNextItem(title, message, extra));
}

TEST(NotificationQueue, EmbeddedModeKeepsOnlyTheNewest) {
    NotificationQueue queue;
    queue.insertItem("t", "a", "");
    queue.insertItem("t", "b", "");
    // Turning embedded mode on drops the size from 2 to 1, and the next insert still leaves 1, so
    // only the latest "c" is read back.
    queue.embeddedMode(true);
    EXPECT_TRUE(queue.isEmbeddedMode());
    EXPECT_EQ(queue.size(), 1u);
    queue.insertItem("t", "c", "");
    EXPECT_EQ(queue.size(), 1u);
    std::string title, message, extra;
    ASSERT_TRUE(queue.getNextItem(title, message, extra));
    EXPECT_EQ(message, "c");

    queue.embeddedMode(false);
    queue.insertItem("t", "d", "");
    queue.insertItem("t", "e", "");
    EXPECT_EQ(queue.size(), 2u);
    // clear empties the queue after embedded mode is switched off again, so queued items no longer
    // replace each other.
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
}

TEST(NotificationQueue, ProducersAndAConsumerLoseNothing) {
    NotificationQueue queue;
    const int producers = 4, perProducer = 500;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&queue, p]() {
            for (int i = 0; i < perProducer; ++i)
                queue.insertItem("t", std::to_string(p), std::to_string(i));
        });
    std::vector<int> next(producers, 0);
    int taken = 0;
    // The consumer polls without blocking and yields on an empty queue until all 4 x 500 = 2000
    // items arrive. message carries the producer index and extra the item's sequence number, so
    // next[p] checks each producer's order.
    while (taken < producers * perProducer) {
        std::string title, message, extra;
        if (!queue.getNextItem(title, message, extra)) {
            std::this_thread::yield();
            continue;
        }
        const int p = std::stoi(message);
        EXPECT_EQ(std::stoi(extra), next[p]); // each producer's items stay in order
        ++next[p];
        ++taken;
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(queue.size(), 0u);
}
