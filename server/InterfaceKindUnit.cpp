#include "InterfaceKindUnit.h"

#include <array>

#include "DoorlockMessageHandlerUnit.h"
#include "HandMessageHandlerUnit.h"
#include "ListenerUnit.h"
#include "MemberMessageHandlerUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "SysOptionUnit.h"

namespace {

template <class THandler> std::unique_ptr<TMessageHandler> Make(TInfoMemo& memo, const TKindContext& context)
{
    return std::make_unique<THandler>(memo, context);
}

std::unique_ptr<TMessageHandler> MakeDoorlock(TInfoMemo& memo, const TKindContext& context)
{
    return std::make_unique<TDoorlockMessageHandler>(memo, *context.Doorlock);
}

const std::array<TInterfaceKindRow, 4> Kinds = {{
    {TInterfaceKind::Doorlock, &TSysOption::DoorlockPortNo, "门锁接口监听服务器已经启动...",
     "CorvaneXentra门锁接口", true, MakeDoorlock},
    {TInterfaceKind::Police, &TSysOption::PolicePortNo, "公安接口监听服务器已经启动...",
     "CorvaneXentra公安接口", false, Make<TPoliceMessageHandler>},
    {TInterfaceKind::Member, &TSysOption::MemberPortNo, "会员卡接口监听服务器已经启动...",
     "CorvaneXentra会员卡接口", false, Make<TMemberMessageHandler>},
    {TInterfaceKind::Hand, &TSysOption::HandPortNo, "手牌接口监听服务器已经启动...", "CorvaneXentra手牌接口",
     false, Make<THandMessageHandler>},
}};

} // namespace

const TInterfaceKindRow* FindInterfaceKind(int32_t kind)
{
    for (const TInterfaceKindRow& row : Kinds)
        if (static_cast<int32_t>(row.Kind) == kind)
            return &row;
    return nullptr;
}

const TInterfaceKindRow& InterfaceKindRow(TInterfaceKind kind)
{
    return *FindInterfaceKind(static_cast<int32_t>(kind));
}

THandlerFactory HandlerFactoryForKind(int32_t kind, const TKindContext& context)
{
    const TInterfaceKindRow* row = FindInterfaceKind(kind);
    if (!row || (row->Kind == TInterfaceKind::Doorlock && !context.Doorlock))
        return {};
    return [make = row->MakeHandler, &context](TInfoMemo& memo) { return make(memo, context); };
}

int32_t ListenerPortForKind(int32_t kind, const TSysOption& options)
{
    const TInterfaceKindRow* row = FindInterfaceKind(kind);
    // The arrow binds before .*, so the row's member pointer is fetched first and then applied to
    // options. Kind 3 reads MemberPortNo; kind 9 has no row and reads DoorlockPortNo.
    return options.*(row ? row : &InterfaceKindRow(TInterfaceKind::Doorlock))->PortNo;
}

std::string InterfaceTitle(int32_t kind)
{
    const TInterfaceKindRow* row = FindInterfaceKind(kind);
    return row ? row->Title : std::string();
}

bool KindFollowsKeepConnection(int32_t kind)
{
    const TInterfaceKindRow* row = FindInterfaceKind(kind);
    // The null test comes first, so an unknown kind answers false.
    return row && row->FollowsKeepConnection;
}

std::string ListenerStartMessage(int32_t kind)
{
    const TInterfaceKindRow* row = FindInterfaceKind(kind);
    return row ? row->StartMessage : std::string();
}

TListenerConfig ListenerConfigForKind(int32_t kind, const TSysOption& options,
                                      const std::atomic<bool>& keepConnection)
{
    TListenerConfig config;
    config.Port = ListenerPortForKind(kind, options);
    config.StartMessage = ListenerStartMessage(kind);
    config.Keep = TKeepConnectionRule(KindFollowsKeepConnection(kind), keepConnection);
    config.Options = {options.ListenAddress, options.AllowedClients, options.MaxConnections,
                      options.MaxConnectionsPerClient, options.RequestSeconds};
    return config;
}
