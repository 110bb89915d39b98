/*
 * Defines the member-card device pointer, null until installed, and the one mutex its callers
 * share.
 */
#include "BaseMemberUnit.h"

TBaseMember* MemberDevice = nullptr;

std::mutex& MemberDeviceLock()
{
    static std::mutex lock;
    return lock;
}
