// Linked into every program of the ThreadSanitizer build, nowhere else.
//
// The thread checker (GCC 12's libtsan and clang 14's alike) does not
// intercept pthread_mutex_clocklock, which libstdc++ calls for a
// std::timed_mutex wait measured on the steady clock (try_lock_for). It then
// sees the lock taken without its knowledge: the unlock is reported as
// "unlock of an unlocked mutex", and the order the mutex gives the two
// threads is lost, so real accesses under it would be reported as races.
// This definition takes the call in place of the C library's and waits with
// pthread_mutex_timedlock, which the checker does intercept, for the same
// time measured on the real-time clock (a clock step during the wait moves
// its end, which no test depends on).
#define _GNU_SOURCE
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline)
{
    if (clock == CLOCK_REALTIME)
        return pthread_mutex_timedlock(mutex, deadline);
    struct timespec now, real;
    clock_gettime(clock, &now);
    clock_gettime(CLOCK_REALTIME, &real);
    long long left = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (left < 0)
        left = 0;
    const long long nanoseconds = real.tv_nsec + left % 1000000000LL;
    real.tv_sec += (time_t)(left / 1000000000LL + nanoseconds / 1000000000LL);
    real.tv_nsec = (long)(nanoseconds % 1000000000LL);
    return pthread_mutex_timedlock(mutex, &real);
}
