#pragma once

#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace Quillo {
namespace Sync {

// Runs one member function of its owner on a thread of a Poco thread pool; the function polls the
// stop request. Used like Poco::Activity, with one difference that decides whether the owner may
// be deleted: wait() returns only once the pool thread has let go of this object. (Poco's wait()
// returns as soon as its running flag drops, while the pool thread still signals its done event:
// deleting the owner then frees that event under the thread's hands.)
template <class C> class PoolActivity : public Poco::Runnable {
public:
    typedef void (C::*Callback)();

    PoolActivity(C* owner, Callback method) : m_owner(owner), m_method(method) {}
    ~PoolActivity() override {
        stop();
        wait();
    }
    PoolActivity(const PoolActivity&) = delete;
    PoolActivity& operator=(const PoolActivity&) = delete;

    void start() { start(Poco::ThreadPool::defaultPool()); }
    // Takes a thread of the pool; nothing happens while the activity runs already. Throws what the
    // pool throws when it has no thread left.
    void start(Poco::ThreadPool& pool) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running)
            return;
        m_stopped = false;
        m_running = true;
        try {
            pool.start(*this);
        } catch (...) {
            m_running = false;
            throw;
        }
    }
    void stop() { m_stopped = true; }
    // Returns at once when the activity does not run.
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ended.wait(lock, [this]() { return !m_running; });
    }
    bool isStopped() const { return m_stopped; }
    bool isRunning() const { return m_running; }

private:
    void run() override {
        std::exception_ptr failure;
        try {
            (m_owner->*m_method)();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
            m_ended.notify_all();
        }
        // From here on this object may be gone: only the exception is still touched.
        if (failure)
            std::rethrow_exception(failure);
    }

    C* m_owner;
    Callback m_method;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    std::condition_variable m_ended;
};

} // namespace Sync
} // namespace Quillo
