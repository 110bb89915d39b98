/*
 * Defines the police device pointer, null until installed, and the single mutex guarding calls on
 * it.
 */
#include "BasePoliceUnit.h"

TBasePolice* PoliceDevice = nullptr;

std::mutex& PoliceDeviceLock()
{
    static std::mutex lock;
    return lock;
}
