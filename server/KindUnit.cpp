/*
 * Records the chosen kind as a plain integer in InterfaceKind.
 */
#include "KindUnit.h"

#include "BaseDoorlockUnit.h"

void SelectInterfaceKind(TInterfaceKind kind)
{
    InterfaceKind = static_cast<int32_t>(kind);
}

void SelectDoorlockInterface(TBaseDoorlock* adapter)
{
    SelectInterfaceKind(TInterfaceKind::Doorlock);
    // Null keeps the current device.
    if (adapter)
        DoorlockDevice = adapter;
}
