#pragma once
// A mutex, its scoped lock and a condition variable that clang's thread
// safety analysis knows: members guarded by a TMutex carry GUARDED_BY, the
// functions that need it held REQUIRES, and a clang build with
// -Wthread-safety -Werror (scripts/test) checks every access. libstdc++'s
// std::mutex carries no such attribute. With another compiler the
// annotations are empty and the types are std::mutex and
// std::condition_variable underneath.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LOCKGATE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LOCKGATE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) LOCKGATE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY LOCKGATE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) LOCKGATE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) LOCKGATE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) LOCKGATE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LOCKGATE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LOCKGATE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) LOCKGATE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LOCKGATE_THREAD_ATTRIBUTE(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS LOCKGATE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

class CAPABILITY("mutex") TMutex {
public:
    TMutex() = default;
    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class TMutexLock;
    std::mutex mutex_;
};

// Holds the mutex from its making to its end.
class SCOPED_CAPABILITY TMutexLock {
public:
    explicit TMutexLock(TMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~TMutexLock() RELEASE() {}
    TMutexLock(const TMutexLock&) = delete;
    TMutexLock& operator=(const TMutexLock&) = delete;

private:
    friend class TCondVar;
    std::unique_lock<std::mutex> lock_;
};

// Waits with a TMutexLock held; the condition is checked by the caller in a
// loop around Wait (while (!ready) cv.Wait(lock);), where the analysis sees
// the lock held.
class TCondVar {
public:
    void Wait(TMutexLock& lock) { changed_.wait(lock.lock_); }
    // False when the time ran out (the condition is the caller's to check).
    template <class Clock, class Duration>
    bool WaitUntil(TMutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return changed_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
    }
    void NotifyOne() { changed_.notify_one(); }
    void NotifyAll() { changed_.notify_all(); }

private:
    std::condition_variable changed_;
};
