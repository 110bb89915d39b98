#pragma once
// A private PostgreSQL server for the tests: a cluster made with initdb in a
// temporary folder, run as the unprivileged postgres user (the server refuses
// root) on a free port of 127.0.0.1, with its socket in the same folder. It is
// stopped, and the folder removed, whatever happens: by the destructor, and
// by the kernel (parent-death signal) should the test process die first.
// No mock: what the tests check is what a real server stored.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "E2eProcess.h"

namespace e2e {

// One row of a query: column name to its text, nullopt for NULL.
using PgRow = std::map<std::string, std::optional<std::string>>;

class PgCluster {
public:
    // initdb and a started server. Throws std::runtime_error with the
    // reason (and the server's own output) when either fails. durable:
    // fsync as in production (for measurements); off makes tests quicker.
    explicit PgCluster(bool durable = false);
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Starts the stopped server on the same port and waits until it answers.
    void Start();
    // Fast shut-down (SIGINT), SIGKILL after a deadline.
    void Stop();
    bool Running() const { return pid_ > 0; }
    // Stops the server and every process of it with SIGSTOP, as a machine
    // that hangs: connections stay open and nothing answers. Thaw lets them
    // go on (the destructor thaws first).
    void Freeze();
    void Thaw();
    uint16_t Port() const { return port_; }

    // A new database owned by the role lockgate; answers its name.
    std::string CreateDatabase();
    // The Connection value for Option.ini: TCP to 127.0.0.1, role lockgate,
    // its password in a pass file of the cluster's folder (never in the string).
    std::string LockgateConnection(const std::string& database) const;

    // Statements as the superuser over the socket; throw std::runtime_error
    // with the server's message.
    std::vector<PgRow> Query(const std::string& database, const std::string& sql) const;
    void Exec(const std::string& database, const std::string& sql) const { Query(database, sql); }

private:
    std::string AdminConnection(const std::string& database) const;
    std::string ServerLog() const;

    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool durable_;
    bool frozen_ = false;
    int databases_ = 0;
};

// The cluster that the tests of one test program share, started on first use.
PgCluster& SharedPgCluster();

} // namespace e2e
