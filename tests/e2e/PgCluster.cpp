/*
 * Runs a private PostgreSQL server in a temporary directory for the tests. The constructor runs
 * initdb, starts the server, then creates the lockgate role and its password file; the destructor
 * stops the server and deletes the directory. Administration goes through a Unix socket in that
 * directory without a password, while lockgate connects over TCP with one. pid_ is positive only
 * while a server is held, and Start, Stop, Freeze and Thaw check it first, so calling them in the
 * wrong state does nothing.
 */
#include "PgCluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "PmsClient.h"

namespace e2e {
namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";
const char kUser[] = "postgres";
// Goes unescaped into an SQL literal and into the password file, so it must hold no quote, colon
// or backslash.
const char kPassword[] = "desk-test-secret";

struct Account {
    uid_t uid;
    gid_t gid;
};

// PostgreSQL refuses to run as root, hence a separate account. The ids are copied out because
// getpwnam answers a pointer to storage that later calls reuse.
Account ServerAccount()
{
    const passwd* entry = getpwnam(kUser);
    if (!entry)
        throw std::runtime_error("PostgreSQL test server: no user '" + std::string(kUser) +
                                 "' to run the server as (install the postgresql package)");
    return {entry->pw_uid, entry->pw_gid};
}

// Forks the program as the server account, its output appended to logFile.
// The child dies with the test process (PR_SET_PDEATHSIG).
pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile)
{
    // Looked up before the fork, so that the child makes only simple system calls between fork and
    // exec.
    const Account account = ServerAccount();
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = open("/dev/null", O_RDONLY);
        // The order matters: the log is opened with the caller's rights, and the groups are
        // changed before setuid, which gives up the right to change them.
        if (log < 0 || null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 ||
            setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The wait status, or nullopt when the process still runs at the deadline.
std::optional<int> WaitPid(pid_t pid, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    // A pidfd becomes readable when the process ends, so poll wakes at once. Where the call fails,
    // the loop looks every 10 ms instead.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for; it counts as ended, with status 0.
        if (done == pid || (done < 0 && errno == ECHILD)) {
            if (pidFd >= 0)
                close(pidFd);
            return status;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        if (pidFd >= 0) {
            pollfd wait{pidFd, POLLIN, 0};
            poll(&wait, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (pidFd >= 0)
        close(pidFd);
    return std::nullopt;
}

// A file that cannot be opened gives an empty text, so error messages can be built even before a
// log exists.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

PgCluster::PgCluster(bool durable) : durable_(durable)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lockgate-pg-XXXXXX").string();
    // mkdtemp writes the final name over the X's in pattern.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("PostgreSQL test server: mkdtemp: " + std::string(std::strerror(errno)));
    dir_ = pattern;
    try {
        const Account account = ServerAccount();
        // mkdtemp makes the directory accessible to its creator only, so the server account must
        // own it before initdb can work there.
        if (chown(dir_.c_str(), account.uid, account.gid) != 0)
            throw std::runtime_error("PostgreSQL test server: chown " + dir_ + ": " + std::strerror(errno));
        const pid_t initdb =
            Spawn({kBin + "initdb", "-D", dir_ + "/data", "-U", kUser, "--auth-local=trust",
                   "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                  dir_ + "/initdb.log");
        const auto status = WaitPid(initdb, 120s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            // On a timeout initdb still runs; it is killed and reaped before its log is read.
            if (!status)
                kill(initdb, SIGKILL), WaitPid(initdb, 5s);
            throw std::runtime_error("PostgreSQL test server: initdb failed: " + Slurp(dir_ + "/initdb.log"));
        }
        Start();
        Exec("postgres", std::string("create role lockgate login password '") + kPassword + "'");
        // Written after Start, which chooses port_. libpq ignores a password file that group or
        // others can access, hence the mode 0600.
        std::ofstream(dir_ + "/pgpass") << "127.0.0.1:" << port_ << ":*:lockgate:" << kPassword << "\n";
        chmod((dir_ + "/pgpass").c_str(), 0600);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the server and the directory
        // are cleared up here.
        Stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw;
    }
}

PgCluster::~PgCluster()
{
    Thaw();
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

namespace {

// The server and the processes it started: its children, read from /proc.
std::vector<pid_t> ServerProcesses(pid_t server)
{
    std::vector<pid_t> processes{server};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the entries of /proc whose names are all digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the command may hold blanks, the last ')' ends it.
        const std::size_t close = line.rfind(')');
        // A process that ended since the listing leaves line empty and is passed over.
        if (close == std::string::npos)
            continue;
        // For "412 (postgres) S 400 ..." the rest after the bracket gives state S and parent 400,
        // so 412 is listed when server is 400.
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == server)
            processes.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return processes;
}

} // namespace

// SIGSTOP cannot be caught, and it leaves the sockets open: clients meet a server that is silent,
// not one that has gone away.
void PgCluster::Freeze()
{
    if (pid_ <= 0 || frozen_)
        return;
    for (pid_t pid : ServerProcesses(pid_))
        kill(pid, SIGSTOP);
    frozen_ = true;
}

void PgCluster::Thaw()
{
    if (pid_ <= 0 || !frozen_)
        return;
    for (pid_t pid : ServerProcesses(pid_))
        kill(pid, SIGCONT);
    frozen_ = false;
}

void PgCluster::Start()
{
    if (pid_ > 0)
        return;
    // A port found free may be taken before the server binds it: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A restart first tries the port used before, so that connection strings already handed
        // out stay good.
        if (port_ == 0 || attempt > 0)
            port_ = FreePort();
        std::vector<std::string> args = {
            kBin + "postgres",           "-D", dir_ + "/data", "-k", dir_, "-p", std::to_string(port_), "-c",
            "listen_addresses=127.0.0.1"};
        // Skips waiting for the disk, which is faster but can lose data if the machine crashes; a
        // durable cluster keeps the server's defaults.
        if (!durable_)
            args.insert(args.end(), {"-c", "fsync=off", "-c", "synchronous_commit=off"});
        pid_ = Spawn(args, dir_ + "/server.log");
        const auto deadline = Clock::now() + 60s;
        const std::string ping = AdminConnection("postgres");
        while (Clock::now() < deadline) {
            if (PQping(ping.c_str()) == PQPING_OK)
                return;
            // Serves as the pause between pings and also notices a server that has died, so a
            // failed start does not use up the 60 seconds.
            if (WaitPid(pid_, 20ms)) {
                pid_ = -1;
                break;
            }
        }
        // Still positive here means running but never ready, which another port would not cure.
        if (pid_ > 0) {
            Stop();
            throw std::runtime_error("PostgreSQL test server did not answer within 60 s: " + ServerLog());
        }
        // Only a port conflict is worth another attempt. The search relies on English messages,
        // which --locale=C at initdb provides.
        if (ServerLog().find("could not bind") == std::string::npos)
            break;
    }
    throw std::runtime_error("PostgreSQL test server could not start: " + ServerLog());
}

void PgCluster::Stop()
{
    if (pid_ <= 0)
        return;
    // A stopped process would not act on SIGINT until it is continued.
    Thaw();
    // SIGINT asks PostgreSQL for a fast shutdown, which disconnects clients; SIGTERM would wait
    // for them to leave.
    kill(pid_, SIGINT);
    if (!WaitPid(pid_, 30s)) {
        kill(pid_, SIGKILL);
        WaitPid(pid_, 10s);
    }
    // Lets Start run again on the same data directory and port.
    pid_ = -1;
}

std::string PgCluster::CreateDatabase()
{
    // Names run desk1, desk2 and so on, and a number is not used again even when the creation
    // fails.
    const std::string name = "desk" + std::to_string(++databases_);
    Exec("postgres", "create database " + name + " owner lockgate");
    return name;
}

std::string PgCluster::LockgateConnection(const std::string& database) const
{
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database +
           " user=lockgate passfile=" + dir_ + "/pgpass";
}

std::string PgCluster::AdminConnection(const std::string& database) const
{
    // libpq takes a host that begins with a slash as a socket directory; Start passes the same
    // dir_ to the server with -k.
    return "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=" + database + " user=" + kUser +
           " connect_timeout=10";
}

std::vector<PgRow> PgCluster::Query(const std::string& database, const std::string& sql) const
{
    // Each call opens its own connection. PQfinish is needed even when connecting fails, because
    // the object also carries the error message.
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(AdminConnection(database).c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("PostgreSQL test server: " + std::string(PQerrorMessage(conn.get())));
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error("PostgreSQL test server: " + sql + ": " + PQerrorMessage(conn.get()));
    std::vector<PgRow> rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        PgRow row;
        // Values are stored by column name, so of two columns with the same name the later one
        // stays. PQgetvalue gives an empty string for NULL, so only PQgetisnull tells the two
        // apart.
        for (int c = 0; c < PQnfields(result.get()); ++c)
            row[PQfname(result.get(), c)] = PQgetisnull(result.get(), r, c)
                                                ? std::nullopt
                                                : std::optional<std::string>(PQgetvalue(result.get(), r, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string PgCluster::ServerLog() const
{
    return Slurp(dir_ + "/server.log");
}

PgCluster& SharedPgCluster()
{
    // Built on the first call and shared until the process exits. If the constructor throws, the
    // next call tries again.
    static PgCluster cluster;
    return cluster;
}

} // namespace e2e
