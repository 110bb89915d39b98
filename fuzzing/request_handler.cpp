// One request handler with its XML intake, built once per interface kind
// (FUZZ_KIND), on a request of the input's bytes as the listener hands them
// on. Each reply is one write of a well-formed XML document and one NUL;
// a request is answered at most once, or refused with the one error type.
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "BaseHandUnit.h"
#include "BaseMemberUnit.h"
#include "BasePoliceUnit.h"
#include "CardIssuerUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "FuzzSupport.h"
#include "InterfaceKindUnit.h"
#include "LockgateErrorUnit.h"
#include "MessageHandlerUnit.h"
#include "SysOptionUnit.h"
#include "Utf8Unit.h"

namespace {

class TRecordingConnection : public TConnection {
public:
    void Write(const std::string& bytes) override { Writes.push_back(bytes); }
    std::vector<std::string> Writes;
};

class TQuietMemo : public TInfoMemo {
public:
    void Append(const std::string&) override {}
};

// Devices that do what they are asked and hand back texts that need
// escaping, so that every reply carries them: the input's bytes after the
// request's NUL, whatever they are, or a text of their own without any.
const std::string kAwkward = "O'Brien & \"Sons\" <1>";
std::string gDeviceText = kAwkward;

class TAgreeingDoorlock : public TBaseDoorlock {
public:
    bool OpenPort() override { return true; }
    bool ClosePort() override { return true; }
    bool WriteCardData(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                       int64_t& CardNo) override
    {
        CardNo = 4242;
        return true;
    }
    bool ReadCardData(int64_t& CardNo) override
    {
        CardNo = 4242;
        return true;
    }
    bool EraseCardData() override { return true; }
};

class TAgreeingHand : public TBaseHand {
public:
    bool WriteCardData(std::string& HandNo) override { return Give(HandNo); }
    bool ReadCardData(std::string& HandNo) override { return Give(HandNo); }
    bool EraseCardData(std::string& HandNo) override { return Give(HandNo); }

private:
    static bool Give(std::string& HandNo)
    {
        HandNo = gDeviceText;
        return true;
    }
};

// Reads back what was last written on it.
class TEchoingMember : public TBaseMember {
public:
    bool WriteCardData(const std::string& CardNo, const std::string& Text1, const std::string& Text2,
                       const std::string& Text3, int32_t) override
    {
        card_ = {CardNo, Text1, Text2, Text3};
        return true;
    }
    bool ReadCardData(bool, std::string& CardNo, std::string& Password, std::string& ExpireDate,
                      std::string& GuestName, std::string& Score, int32_t) override
    {
        CardNo = card_[0];
        Password = gDeviceText;
        ExpireDate = card_[1];
        GuestName = card_[2];
        Score = card_[3];
        return true;
    }
    bool PrintCard(const std::string&, const std::string&) override { return true; }

private:
    std::array<std::string, 4> card_{"1", kAwkward, kAwkward, kAwkward};
};

class TFixedPolice : public TBasePolice {
public:
    std::optional<TPoliceGuest> CurrentGuest() override
    {
        TPoliceGuest guest;
        guest.RoomNo = gDeviceText;
        guest.Name = kAwkward;
        guest.Address = gDeviceText;
        guest.GenderID = "1";
        return guest;
    }
};

struct TKindSetUp {
    TKindSetUp() { kinds = TKindContext{&doorlockContext, &hand, &member, &police, nullptr}; }
    std::unique_ptr<TSysOption> options = std::make_unique<TSysOption>("/nonexistent/Option.ini");
    TAgreeingDoorlock doorlock;
    const TCardIssuer issuer{TCardRules{}, nullptr, nullptr};
    std::atomic<bool> keepConnection{false};
    const TDoorlockContext doorlockContext{issuer, &doorlock, &keepConnection, nullptr};
    TKindContext kinds;
    TAgreeingHand hand;
    TEchoingMember member;
    TFixedPolice police;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TKindSetUp setUp;
    static const THandlerFactory factory = HandlerFactoryForKind(FUZZ_KIND, setUp.kinds);
    FUZZ_CHECK(factory);
    // The listener hands a handler the text up to the first NUL, decoded.
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const std::string bytes(reinterpret_cast<const char*>(data),
                            end ? static_cast<size_t>(end - data) : size);
    gDeviceText = end ? std::string(end + 1, data + size) : kAwkward;
    const std::string text = DecodeUtf8Request(bytes);

    TQuietMemo memo;
    TRecordingConnection connection;
    std::unique_ptr<TMessageHandler> handler = factory(memo);
    try {
        handler->HandleMessage(connection, text);
    } catch (const ELockgateError&) {
        FUZZ_CHECK(connection.Writes.empty());
        return 0;
    }
    FUZZ_CHECK(connection.Writes.size() <= 1);
    for (const std::string& reply : connection.Writes) {
        FUZZ_CHECK(!reply.empty() && reply.back() == '\0');
        const std::string_view xml(reply.data(), reply.size() - 1);
        FUZZ_CHECK(xml.find('\0') == std::string_view::npos);
        FUZZ_CHECK(fuzzing::WellFormedXml(xml));
    }
    return 0;
}
