#pragma once
// A FIAS front end on the fake desk, with the protocol's times made short,
// its log in a file of the test's, and the hotel system of the tests on the
// other end of real TCP.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeDesk.h"
#include "FiasFrontEndUnit.h"
#include "FiasPms.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

namespace fiastest {

// The records of the description, as the hotel system must see them.
extern const std::vector<std::string> DeclaredRecords;

class FiasLinkTest : public ::testing::Test {
protected:
    FiasLinkTest();
    ~FiasLinkTest() override;

    // The settings of a front end in mode ("client" or "server") on port.
    TFiasFrontEndSettings Settings(const std::string& mode, uint16_t port);
    // Starts a front end; Started must come.
    TFiasFrontEnd& Start(const TFiasFrontEndSettings& settings);
    // A hotel system framing with or without LRC and acknowledgement, and a
    // front end in client mode framing the same that connects to it.
    TPmsListener& StartClient(bool lrc, bool acknowledge);
    void StopFrontEnd();

    // Client mode: the connection of lockgate to pms, the hotel system's LS
    // answered with the description and the link made alive.
    std::unique_ptr<TPmsConnection> Handshake(TPmsListener& pms);
    // Server mode: a connection to lockgate, its LS answered and the link alive.
    std::unique_ptr<TPmsConnection> Connect(uint16_t port, const TPmsOptions& options = {});
    // Checks the description after an LS: LD, then the LRs as declared, then LA.
    void ExpectDescription(const std::vector<std::string>& records);

    std::string LogText() const;
    bool LogHas(const std::string& part,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    std::vector<std::string> StartedLines() const;

    testsupport::TTempDir dir_{"lockgate-fias"};
    TSysOption logOptions_;
    std::unique_ptr<TLogFile> log_;
    TFakeDesk desk_;
    std::unique_ptr<TFiasFrontEnd> frontEnd_;
    std::unique_ptr<TPmsListener> pms_;
    mutable std::mutex mutex_;
    std::vector<std::string> started_;
};

} // namespace fiastest
