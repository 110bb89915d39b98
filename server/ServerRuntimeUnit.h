#pragma once
// The order in which the server brings up and takes down its process-wide
// objects, shared by the window and the headless run:
//   start-up  Option, SysOption (both from <home>/Option.ini), LogFile,
//             DoorlockRecords (a failure to open is logged, start-up goes on),
//             one TVexaV3Doorlock with OpenPort (its answer ignored),
//             InterfaceKind = 1 and DoorlockDevice; then the caller starts
//             the listener;
//   shut-down the caller stops the listener; then every connection thread
//             still busy is waited for, ClosePort, the adapter destroyed,
//             the record store and the log file released.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "DoorlockMessageHandlerUnit.h"
#include "InterfaceKindUnit.h"
#include "MessageHandlerUnit.h"

class TBaseDoorlock;
class TCardIssuer;
class TCardJournal;
class TFrontEndWatch;
struct TConsoleContext;
class TVexaV3Doorlock;
class TDoorlockRecordManager;
class TListener;
class TLogFile;
class TOption;
class TSysOption;

class TServerRuntime {
public:
    // home: the folder of Option.ini, the log file and Client.db.
    explicit TServerRuntime(std::string home);
    // Runs ShutDown if it has not run yet.
    ~TServerRuntime();
    TServerRuntime(const TServerRuntime&) = delete;
    TServerRuntime& operator=(const TServerRuntime&) = delete;

    void StartUp();
    // listener: the stopped listener, whose remaining connection threads are
    // waited for (without a limit) before anything they use is released.
    void ShutDown(TListener* listener = nullptr);

    const std::string Home;
    // Why the record store did not open at StartUp (empty: it answers).
    const std::string& RecordStoreProblem() const { return recordStoreProblem_; }
    const std::string& RecordStoreDescription() const { return recordStoreDescription_; }

    // What start-up made for serving, valid from StartUp to ShutDown: the
    // card issuer of every front end and what the kinds' handlers use.
    const TCardIssuer& Issuer() const { return *issuer_; }
    const TKindContext& KindContext() const { return kindContext_; }
    // Where every front end's card operations are told, for the console.
    TCardJournal& Journal() const { return *journal_; }
    TDoorlockRecordManager* Store() const { return records_.get(); }
    // The handler factory of the interface kind the process serves.
    THandlerFactory HandlerFactory() const;

    // SIGHUP: Option.ini read again, and what can change while serving
    // applied at once (WriteLog, LogKeepDays, the card rules and
    // EncoderWaitSeconds, and the listener's AllowedClients and caps);
    // answers one line per change, each saying whether it was applied or
    // needs a restart. Also written to the log.
    std::vector<std::string> Reload(TListener* listener = nullptr);
    // For a stop: card operations that wait for the encoder fail at once.
    void StopWaiting();
    // Why the record store does not answer now (empty: it does).
    std::string StoreProblemNow();

private:
    std::string recordStoreProblem_;
    std::string recordStoreDescription_;
    // What start-up creates, owned here and installed as the process-wide
    // Option, SysOption, LogFile, DoorlockRecords and DoorlockDevice.
    std::unique_ptr<TOption> option_;
    std::unique_ptr<TSysOption> sysOption_;
    std::unique_ptr<TSysOption> lastRead_; // by the last reload
    std::unique_ptr<TLogFile> logFile_;
    std::unique_ptr<TDoorlockRecordManager> records_;
    std::unique_ptr<TCardJournal> journal_;
    std::unique_ptr<TCardIssuer> issuer_;
    std::unique_ptr<TVexaV3Doorlock> adapter_;
    std::unique_ptr<TDoorlockContext> doorlockContext_;
    TKindContext kindContext_;
};

// The memo of the headless run: every line to the stream, flushed at once.
class TStreamMemo : public TInfoMemo {
public:
    explicit TStreamMemo(std::ostream& out) : out_(out) {}
    void Append(const std::string& line) override;

private:
    std::ostream& out_;
};

// Every start-up problem with its fix, one text each, as the start found
// them (the record store's as StartUp found it); warnings, when given, gets
// the checks that passed with a warning.
std::vector<std::string> StartUpProblems(const TServerRuntime& runtime,
                                         std::vector<std::string>* warnings = nullptr);
// One start-up problem on standard error (unless the journal has the log
// already) and in the log, with an error's priority or a warning's.
void ReportStartUpProblem(const std::string& text, bool warning = false);

// The console's context from the runtime (its journal, store and log) and
// the front ends the program started; problems: the start-up problems
// still open, as the program last found them.
TConsoleContext ConsoleContextOf(const TServerRuntime& runtime, const TFrontEndWatch& frontEnds,
                                 std::function<std::vector<std::string>()> problems);

// lockgate --headless: the whole server without a window until SIGINT or
// SIGTERM. Answers the exit status: 0 after a clean stop, 1 when the port
// cannot be bound (the text on standard error).
int RunHeadless(const std::string& home);
// lockgate --create-database: the record store's schema in the store that
// home's Option.ini names (Client.db in home by default); a store that has
// it already is left as it is. Answers the exit status; what it did goes to
// standard output, an error's text to standard error.
int CreateDatabaseIn(const std::string& home);
// lockgate --import-records FILE: the rooms and issue records of a desk's
// Client.db added to the configured store. Prints the counts; exit status.
int ImportRecordsIn(const std::string& home, const std::string& clientDbFile);

class TDoorlockRecordManager;
// The start-up log line (and --check's): the backend and whether it answers;
// reason: why not, empty when it does.
std::string RecordStoreStatus(TDoorlockRecordManager& store, const std::string& reason);
