/*
 * Each selector stores its device pointer before it switches the served kind, so the kind is not
 * selected while its device is still unset.
 */
#include "KindSelectUnit.h"

#include "BaseHandUnit.h"
#include "BaseMemberUnit.h"
#include "BasePoliceUnit.h"
#include "KindUnit.h"

void SelectPoliceInterface(TBasePolice* device)
{
    PoliceDevice = device;
    SelectInterfaceKind(TInterfaceKind::Police);
}

void SelectMemberInterface(TBaseMember* device)
{
    MemberDevice = device;
    SelectInterfaceKind(TInterfaceKind::Member);
}

void SelectHandInterface(TBaseHand* device)
{
    HandDevice = device;
    SelectInterfaceKind(TInterfaceKind::Hand);
}
