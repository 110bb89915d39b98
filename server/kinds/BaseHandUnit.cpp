/*
 * Defines the hand-tag device pointer, null until installed, and its process-wide mutex, created
 * on first use.
 */
#include "BaseHandUnit.h"

TBaseHand* HandDevice = nullptr;

std::mutex& HandDeviceLock()
{
    static std::mutex lock;
    return lock;
}
