#include "BasePoliceUnit.h"

std::mutex& PoliceDeviceLock()
{
    static std::mutex lock;
    return lock;
}
