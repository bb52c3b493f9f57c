// Threads against the store and its lock: run in the usual build and, for data
// races, in the ThreadSanitizer build of scripts/mesh-tsan.sh.
#include "korvan-logic/mesh-lib/ReadWriteLock.h"
#include "korvan-logic/mesh-lib/Store.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvan-logic/mesh-lib/MeshDto.h"

namespace kesto::mesh {
namespace {

TEST(MeshLockTest, ReadersNeverSeeAHalfWrittenStore)
{
    // Every writer keeps the keys "a" and "b" equal; a reader that saw one
    // changed without the other would have read across a write.
    Store store;
    store.Set("a", "0", 1);
    store.Set("b", "0", 1);
    constexpr int kRounds = 400;
    std::atomic<int> torn{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&store, w] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string value = std::to_string(w * kRounds + i);
                StoreElementsDto peer{std::vector<StoreElementDto>{{"a", value, 0}, {"b", value, 0}}, std::nullopt};
                store.Merge(peer);
                if (i % 50 == 0) {
                    store.Clear();
                    store.Merge(peer);
                }
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&store, &torn, &writing] {
            while (writing) {
                const auto elements = store.GetAllElements();
                if (elements.size() == 2 && elements[0].value != elements[1].value) {
                    ++torn;
                }
                store.GetHash();
                store.Count();
            }
        });
    }
    threads[0].join();
    threads[1].join();
    writing = false;
    for (std::size_t i = 2; i < threads.size(); ++i) {
        threads[i].join();
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(store.Count(), 2U);
}

TEST(MeshLockTest, AWriterIsNotStarvedByReadersThatOverlap)
{
    // Four readers keep the shared side held at every moment; the writer gets
    // its turns only because arriving readers queue behind it. A lock that
    // prefers readers leaves this test hanging.
    ReadWriteLock lock;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const std::shared_lock shared(lock);
                ++reads;
                std::this_thread::yield();
            }
        });
    }
    while (reads < 1000) {
        std::this_thread::yield();
    }
    int value = 0;
    for (int i = 0; i < 200; ++i) {
        const std::unique_lock exclusive(lock);
        ++value;
    }
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(value, 200);
}

}  // namespace
}  // namespace kesto::mesh
