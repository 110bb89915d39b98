/*
 * Runs a real front end against a scripted hotel system over loopback TCP and gives the tests the
 * steps they share. Settings shortens the protocol's times, Start creates the front end on the
 * fake desk, and Handshake or Connect then brings the link up from the hotel system's side,
 * checking the description on the way. Tests follow progress through the log file, which is
 * polled, and through the lines given to the Started callback, which mutex_ guards. The front end
 * has to be stopped before the members it uses go away.
 */
#include "FiasLinkFixture.h"

#include "Wait.h"

namespace fiastest {

// Compared as whole strings and in this order, so a field added to or moved in the front end's
// declaration has to be changed here too.
const std::vector<std::string> DeclaredRecords = {"LR|RIKR|FLKCKTRNWSG#GAGDDTGNKOSIDATI|",
                                                  "LR|RIKD|FLKCRNWSG#DATI|", "LR|RIKA|FLASCTKCWSG#$2DATI|",
                                                  "LR|RIKZ|FLASCTKCWSRNG#GDDTDATI|"};

// The log takes a pointer to logOptions_, and both need the directory. Members are built in the
// order of the class declaration, so dir_, logOptions_ and log_ must stay in that order there.
FiasLinkTest::FiasLinkTest()
    : logOptions_(dir_.File("Option.ini")),
      log_(std::make_unique<TLogFile>(dir_.File("fias.log"), &logOptions_))
{
}

FiasLinkTest::~FiasLinkTest()
{
    // The Started callback uses mutex_ and started_, which are declared after frontEnd_ and so are
    // destroyed before it. Stopping here ends the front end while they still exist.
    StopFrontEnd();
}

TFiasFrontEndSettings FiasLinkTest::Settings(const std::string& mode, uint16_t port)
{
    TFiasFrontEndOption option;
    option.Mode = mode;
    option.Host = mode == "client" ? "127.0.0.1" : "";
    option.Port = port;
    // The settings come from the same function that turns an option section into settings, and
    // only the times are overridden. Relative file names in the section are looked up in dir_.
    TFiasFrontEndSettings settings = FiasFrontEndSettings(option, dir_.Path(), "127.0.0.1", "2.0-test");
    settings.Link.Channel.AnswerWait = std::chrono::milliseconds(300);
    TFiasTimings& t = settings.Link.Timings;
    t.StartWait = std::chrono::milliseconds(1000);
    t.LeaveWait = std::chrono::milliseconds(500);
    // A minute is longer than these tests run, so no idle check puts an unexpected LS between the
    // records. The test of the idle check sets its own interval.
    t.AliveInterval = std::chrono::milliseconds(60000);
    t.SilenceLimit = std::chrono::milliseconds(5000);
    t.ConnectTimeout = std::chrono::milliseconds(2000);
    t.HandshakeTimeout = std::chrono::milliseconds(2000);
    t.ReconnectFirst = std::chrono::milliseconds(50);
    t.ReconnectMost = std::chrono::milliseconds(200);
    settings.Started = [this](const std::string& line) {
        std::lock_guard lock(mutex_);
        started_.push_back(line);
    };
    return settings;
}

TFiasFrontEnd& FiasLinkTest::Start(const TFiasFrontEndSettings& settings)
{
    // The new front end is constructed before the assignment destroys an old one, so callers that
    // start a second one call StopFrontEnd first.
    frontEnd_ = std::make_unique<TFiasFrontEnd>(settings, log_.get(), desk_);
    EXPECT_EQ(frontEnd_->Start(), TFiasFrontEnd::TStart::Started) << frontEnd_->Why();
    return *frontEnd_;
}

TPmsListener& FiasLinkTest::StartClient(bool lrc, bool acknowledge)
{
    TPmsOptions options;
    options.Lrc = lrc;
    options.Acknowledge = acknowledge;
    // The old front end goes before its listener is replaced, and the new listener comes before
    // the settings, which need its port.
    StopFrontEnd();
    pms_ = std::make_unique<TPmsListener>(options);
    TFiasFrontEndSettings settings = Settings("client", pms_->Port());
    settings.Link.Channel.Lrc = lrc;
    settings.Link.Channel.Acknowledge = acknowledge;
    Start(settings);
    return *pms_;
}

void FiasLinkTest::StopFrontEnd()
{
    // Does nothing when no front end is left, so a test may stop it itself and the destructor may
    // call this again.
    if (frontEnd_)
        frontEnd_->Stop();
    frontEnd_.reset();
}

void FiasLinkTest::ExpectDescription(const std::vector<std::string>& records)
{
    // Six records: one LD, the four LRs and one LA. The ASSERT keeps the indexing below within
    // bounds, but it only leaves this function; the caller goes on.
    ASSERT_EQ(records.size(), 6u) << ::testing::PrintToString(records);
    const TPmsRecord ld = SplitRecord(records[0]);
    EXPECT_EQ(ld.Type, "LD");
    EXPECT_EQ(ld.Get("DA").size(), 6u);
    EXPECT_EQ(ld.Get("TI").size(), 6u);
    EXPECT_EQ(ld.Get("V#"), "2.0-test");
    EXPECT_EQ(ld.Get("IF"), "DL");
    EXPECT_EQ(ld.Get("RT"), "128");
    EXPECT_EQ(std::vector<std::string>(records.begin() + 1, records.begin() + 5), DeclaredRecords);
    EXPECT_EQ(SplitRecord(records[5]).Type, "LA");
}

std::unique_ptr<TPmsConnection> FiasLinkTest::Handshake(TPmsListener& pms)
{
    auto connection = pms.Accept(5s);
    if (!connection) {
        ADD_FAILURE() << "lockgate did not connect";
        return nullptr;
    }
    connection->SendRecord("LS|DA260310|TI080000|");
    ExpectDescription(connection->ReadDescription());
    connection->SendRecord("LA|DA260310|TI080002|");
    // Waiting for the log line makes sure the LA has been taken in before the test sends its first
    // request.
    EXPECT_TRUE(LogHas("FIAS: link alive with"));
    return connection;
}

std::unique_ptr<TPmsConnection> FiasLinkTest::Connect(uint16_t port, const TPmsOptions& options)
{
    auto connection = TPmsConnection::Connect(port, options);
    const auto ls = connection->NextRecord();
    EXPECT_TRUE(ls && ls->rfind("LS|", 0) == 0) << ls.value_or("(nothing)");
    // An LA to the LS of a link not described yet gets the description.
    connection->SendRecord("LA|DA260310|TI080001|");
    ExpectDescription(connection->ReadDescription());
    connection->SendRecord("LA|DA260310|TI080002|");
    return connection;
}

std::string FiasLinkTest::LogText() const
{
    return testsupport::ReadFileBytes(dir_.File("fias.log"));
}

bool FiasLinkTest::LogHas(const std::string& part, std::chrono::milliseconds timeout) const
{
    // Reads the whole file again on each try, so a line written earlier in the same test counts as
    // well.
    return testsupport::WaitFor([&] { return LogText().find(part) != std::string::npos; }, timeout);
}

std::vector<std::string> FiasLinkTest::StartedLines() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

} // namespace fiastest
