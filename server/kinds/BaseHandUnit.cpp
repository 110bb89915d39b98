#include "BaseHandUnit.h"

std::mutex& HandDeviceLock()
{
    static std::mutex lock;
    return lock;
}
