#include "KindSelectUnit.h"

#include <memory>

#include "BaseHandUnit.h"
#include "BaseMemberUnit.h"
#include "BasePoliceUnit.h"
#include "HandMessageHandlerUnit.h"
#include "KindUnit.h"
#include "MemberMessageHandlerUnit.h"
#include "PoliceMessageHandlerUnit.h"

namespace {

template <class THandler> THandlerFactory FactoryOf()
{
    return
        [](TInfoMemo& memo) -> std::unique_ptr<TMessageHandler> { return std::make_unique<THandler>(memo); };
}

} // namespace

void RegisterOtherKinds()
{
    RegisterHandlerFactory(PoliceInterfaceKind, FactoryOf<TPoliceMessageHandler>());
    RegisterHandlerFactory(MemberInterfaceKind, FactoryOf<TMemberMessageHandler>());
    RegisterHandlerFactory(HandInterfaceKind, FactoryOf<THandMessageHandler>());
}

void SelectPoliceInterface(TBasePolice* device)
{
    PoliceDevice = device;
    SelectInterfaceKind(PoliceInterfaceKind, FactoryOf<TPoliceMessageHandler>());
}

void SelectMemberInterface(TBaseMember* device)
{
    MemberDevice = device;
    SelectInterfaceKind(MemberInterfaceKind, FactoryOf<TMemberMessageHandler>());
}

void SelectHandInterface(TBaseHand* device)
{
    HandDevice = device;
    SelectInterfaceKind(HandInterfaceKind, FactoryOf<THandMessageHandler>());
}
