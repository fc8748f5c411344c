/*
 * Wraps libsecret's synchronous password calls so that each ends at a deadline or when another
 * thread cancels it. Each of store, lookup and remove puts a BoundedCall on its stack. The
 * BoundedCall registers in a process-wide registry and runs a timer thread that cancels its
 * GCancellable when time runs out. cancelAll cancels every registered call. takeMessage reports
 * the recorded cause in place of the library's text, and fail keeps it in lastError and logs it.
 */
#include "runner/CredentialStore.h"

#include <Poco/Logger.h>

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace Quillo {
namespace Sync {

namespace {

const char* const kNoAnswer = "the keyring did not answer";
const char* const kStopped = "the wait for the keyring was stopped";

// Items are found by the two string attributes "scope" and "name", so runners with different
// scopes never see each other's secrets; the null entry ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.quillo.QuilloSync.Account",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

class BoundedCall;

// The calls in progress, for cancelAll().
struct CallRegistry {
    std::mutex mutex;
    std::set<BoundedCall*> calls;
    // Never reset: once cancelAll has run, every later call in the process is cut to the grace.
    bool cancelled = false;
};

CallRegistry& registry() {
    static CallRegistry* calls = new CallRegistry; // never destroyed: a stopping program may still call
    return *calls;
}

// One keyring call's cancellable, cancelled by a timer at the deadline or by cancelAll(). libsecret's
// synchronous calls give up at once when their cancellable is cancelled from another thread.
class BoundedCall {
public:
    explicit BoundedCall(int deadlineMs) : m_cancellable(g_cancellable_new()) {
        int ms = deadlineMs;
        {
            CallRegistry& calls = registry();
            std::lock_guard<std::mutex> lock(calls.mutex);
            if (calls.cancelled)
                ms = std::min(ms, CredentialStore::STOP_GRACE_MS);
            calls.calls.insert(this);
        }
        // The thread captures this, so the destructor must join it before any member goes away.
        m_timer = std::thread([this, ms] { runTimer(ms); });
    }

    // Unregistering under the registry's lock means a concurrent stop() has finished before the
    // erase and none can follow it. The cancellable is released only after the join and the erase,
    // so neither the timer nor stop() touches it once freed.
    ~BoundedCall() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_one();
        m_timer.join();
        {
            CallRegistry& calls = registry();
            std::lock_guard<std::mutex> lock(calls.mutex);
            calls.calls.erase(this);
        }
        g_object_unref(m_cancellable);
    }

    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }

    // Called with the registry's lock held.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The first cause wins: a call that already timed out keeps "the keyring did not
            // answer".
            if (m_why.empty())
                m_why = kStopped;
        }
        g_cancellable_cancel(m_cancellable);
    }

    // Why the call was cut short, or empty when it was not.
    std::string why() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_why;
    }

private:
    void runTimer(int ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // True when the destructor set m_done before the deadline; the predicate also absorbs
        // spurious wakeups.
        if (m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_done; }))
            return;
        if (m_why.empty())
            m_why = kNoAnswer;
        lock.unlock();
        g_cancellable_cancel(m_cancellable);
    }

    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::string m_why;
    std::thread m_timer; // last: it starts once the members above are ready
};

// The error's text, and the cause of a call cut short in place of the library's "cancelled".
std::string takeMessage(GError* error, BoundedCall& call) {
    // Takes ownership of the error and frees it. For example, a call ended by the timer reports
    // "the keyring did not answer" instead of the library's cancellation text.
    std::string message = error && error->message ? error->message : "unknown error";
    const std::string why = call.why();
    if (!why.empty())
        message = why;
    if (error)
        g_error_free(error);
    return message;
}

} // namespace

CredentialStore::CredentialStore(const std::string& scope, int deadlineMs)
    : m_scope(scope), m_deadlineMs(deadlineMs) {}

// The flag is set under the same lock the BoundedCall constructor takes. A call being created at
// the same time is therefore either already in the set and stopped here, or sees the flag and gets
// the grace.
void CredentialStore::cancelAll() {
    CallRegistry& calls = registry();
    std::lock_guard<std::mutex> lock(calls.mutex);
    calls.cancelled = true;
    for (BoundedCall* call : calls.calls)
        call->stop();
}

bool CredentialStore::fail(const char* operation, const std::string& name, const std::string& message) {
    m_lastError = "The desktop's credential store (Secret Service) could not be used: " + message;
    Poco::Logger::get("Sync").error(std::string("CredentialStore ") + operation + " " + name + ": " +
                                    m_lastError);
    return false;
}

bool CredentialStore::store(const std::string& name, const std::string& value) {
    // Storing "" deletes the item rather than keeping an empty secret.
    if (value.empty())
        return remove(name);
    GError* error = nullptr;
    std::string label = "QuilloSync " + name;
    BoundedCall call(m_deadlineMs);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value.c_str(), call.cancellable(), &error, "scope",
                                             m_scope.c_str(), "name", name.c_str(), nullptr);
    if (!ok || error)
        return fail("store", name, takeMessage(error, call));
    m_lastError.clear();
    return true;
}

bool CredentialStore::lookup(const std::string& name, std::string& value) {
    // Cleared first, so that every failure path leaves it empty.
    value.clear();
    GError* error = nullptr;
    BoundedCall call(m_deadlineMs);
    gchar* secret = secret_password_lookup_sync(schema(), call.cancellable(), &error, "scope",
                                                m_scope.c_str(), "name", name.c_str(), nullptr);
    if (error) {
        if (secret)
            secret_password_free(secret);
        return fail("lookup", name, takeMessage(error, call));
    }
    // A call cut short says so, also where the library gave no error with its empty answer.
    if (!secret && !call.why().empty())
        return fail("lookup", name, call.why());
    // No secret, no error and no cause means nothing is stored under the name: success with an
    // empty value.
    if (secret) {
        value = secret;
        secret_password_free(secret);
    }
    m_lastError.clear();
    return true;
}

bool CredentialStore::remove(const std::string& name) {
    GError* error = nullptr;
    BoundedCall call(m_deadlineMs);
    // Only the error is checked; the library's result is ignored, so removing a name with no
    // stored item still succeeds.
    secret_password_clear_sync(schema(), call.cancellable(), &error, "scope", m_scope.c_str(), "name",
                               name.c_str(), nullptr);
    if (error)
        return fail("remove", name, takeMessage(error, call));
    m_lastError.clear();
    return true;
}

} // namespace Sync
} // namespace Quillo
