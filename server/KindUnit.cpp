#include "KindUnit.h"

#include <map>
#include <mutex>

#include "BaseDoorlockUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "SysOptionUnit.h"

namespace {

std::mutex RegistryLock;

std::map<int32_t, THandlerFactory>& Registry()
{
    static std::map<int32_t, THandlerFactory> registry{
        {1, [](TInfoMemo& memo) -> std::unique_ptr<TMessageHandler> {
             return std::make_unique<TDoorlockMessageHandler>(memo);
         }}};
    return registry;
}

} // namespace

THandlerFactory HandlerFactoryForKind(int32_t kind)
{
    std::lock_guard<std::mutex> guard(RegistryLock);
    auto it = Registry().find(kind);
    return it == Registry().end() ? THandlerFactory{} : it->second;
}

void RegisterHandlerFactory(int32_t kind, THandlerFactory factory)
{
    std::lock_guard<std::mutex> guard(RegistryLock);
    Registry()[kind] = std::move(factory);
}

int32_t ListenerPortForKind(int32_t kind, const TSysOption& options)
{
    switch (kind) {
    case 2:
        return options.PolicePortNo;
    case 3:
        return options.MemberPortNo;
    case 4:
        return options.HandPortNo;
    default:
        return options.DoorlockPortNo;
    }
}

std::string InterfaceTitle(int32_t kind)
{
    switch (kind) {
    case 1:
        return "CorvaneXentra门锁接口";
    case 2:
        return "CorvaneXentra公安接口";
    case 3:
        return "CorvaneXentra会员卡接口";
    case 4:
        return "CorvaneXentra手牌接口";
    default:
        return {};
    }
}

void SelectInterfaceKind(int32_t kind, THandlerFactory factory)
{
    if (factory)
        RegisterHandlerFactory(kind, std::move(factory));
    InterfaceKind = kind;
}

void SelectDoorlockInterface(TBaseDoorlock* adapter)
{
    SelectInterfaceKind(1);
    if (adapter)
        DoorlockDevice = adapter;
}
