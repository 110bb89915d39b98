#pragma once
// Shared pieces of the kinds tests: a private log file per test, a capturing
// connection, and the fake devices.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>

#include "BaseHandUnit.h"
#include "BaseMemberUnit.h"
#include "BasePoliceUnit.h"
#include "CardIssuerUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "Fakes.h"
#include "InterfaceKindUnit.h"
#include "ListenerUnit.h"
#include "LogFileUnit.h"
#include "MessageHandlerUnit.h"
#include "ProcessWide.h"
#include "ProcessWideUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

// What a peer saw of one exchange: the bytes that came back and whether the
// server closed the connection after them.
struct TExchange {
    std::string Bytes;
    bool Closed = false;
};

// Each test gets its own folder and log file, installed as the process-wide
// LogFile, and starts with no device of any kind installed; every
// process-wide instance is put back as it was when the test ends.
class KindsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A listener on a free port of 127.0.0.1 for the selected InterfaceKind,
    // with the handler the kind registered; stopped by TearDown.
    void StartListener();
    // Connects, sends the bytes, and reads until the server closes the
    // connection or 10 s pass without a byte.
    TExchange Exchange(const std::string& bytes) const;

    // The devices installed now and the test's log, as start-up would give
    // them to the kinds' handlers.
    TKindContext CurrentKinds() const { return {nullptr, HandDevice, MemberDevice, PoliceDevice, Log.get()}; }

    // The entries of the log file, time stamps removed; an entry that spans
    // lines keeps its CR LF.
    std::vector<std::string> LogEntries() const;

    std::optional<testsupport::TProcessWideGuard> Guard;
    std::optional<testsupport::TTempDir> Dir;
    std::filesystem::path Folder;
    std::unique_ptr<TSysOption> Options;
    std::unique_ptr<TLogFile> Log;
    testsupport::TFakeMemo Memo;
    // What the listener's handlers are carried out with: the devices
    // installed when it starts, the log of the test.
    std::unique_ptr<TCardIssuer> Issuer;
    std::unique_ptr<TDoorlockContext> Doorlock;
    std::atomic<bool> KeepConnection{false};
    TKindContext Kinds;
    std::unique_ptr<TListener> Listener;
};

class TFakeHand : public TBaseHand {
public:
    bool Answer = true;
    std::string Number = "1024";
    std::vector<std::string> Calls;
    std::vector<std::string> HandNoOnEntry;

    bool OpenPort() override { return Record("OpenPort"); }
    bool Beep() override { return Record("Beep"); }
    bool ClosePort() override { return Record("ClosePort"); }
    bool WriteCardData(std::string& HandNo) override { return Report("WriteCardData", HandNo); }
    bool ReadCardData(std::string& HandNo) override { return Report("ReadCardData", HandNo); }
    bool EraseCardData(std::string& HandNo) override { return Report("EraseCardData", HandNo); }

private:
    bool Record(const char* name);
    bool Report(const char* name, std::string& HandNo);
};

class TFakeMember : public TBaseMember {
public:
    struct TWrite {
        std::string CardNo, Text1, Text2, Text3;
        int32_t Channel = 0;
    };
    struct TRead {
        bool ReadFlag = false;
        int32_t Channel = 0;
        bool OutputsEmptyOnEntry = false;
    };
    struct TPrint {
        std::string CardNo, Text;
    };

    bool Answer = true;
    // What a read hands back as the guest's name.
    std::string ReadGuestName = "张三 & Co";
    std::vector<std::string> Calls;
    std::vector<TWrite> Writes;
    std::vector<TRead> Reads;
    std::vector<TPrint> Prints;

    bool OpenPort() override { return Record("OpenPort"); }
    bool ClosePort() override { return Record("ClosePort"); }
    bool Beep() override { return Record("Beep"); }
    bool WriteCardData(const std::string& CardNo, const std::string& Text1, const std::string& Text2,
                       const std::string& Text3, int32_t Channel) override;
    bool ReadCardData(bool ReadFlag, std::string& CardNo, std::string& Password, std::string& ExpireDate,
                      std::string& GuestName, std::string& Score, int32_t Channel) override;
    bool PrintCard(const std::string& CardNo, const std::string& Text) override;

private:
    bool Record(const char* name);
};

class TFakePolice : public TBasePolice {
public:
    std::optional<TPoliceGuest> Guest;
    int Asked = 0;
    std::optional<TPoliceGuest> CurrentGuest() override;
};

// A guest whose every field holds a distinct text.
TPoliceGuest SampleGuest();

// Empty when text is a well-formed XML document as expat reads it; else
// expat's error with its line and column.
std::string XmlProblem(const std::string& text);
