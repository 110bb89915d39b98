#include "BaseMemberUnit.h"

std::mutex& MemberDeviceLock()
{
    static std::mutex lock;
    return lock;
}
