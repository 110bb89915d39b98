#pragma once
// The hotel system's side of the benchmark: one request per connection, as
// the PMS sends it, and load windows of a fixed length with many clients.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One request on a connection of its own to 127.0.0.1:port; answers the
// reply up to its NUL (empty when the connection failed). replyMs gets the
// time from the connect to the reply's NUL, or to the failure. The connection
// is closed once the server has closed it (or after a second): a client that
// closed first would keep its end in TIME_WAIT, and with some ten thousand
// connections a second its connects would go searching the local ports for
// a free one, so that the client's kernel, not the server, set the pace.
std::string Request(uint16_t port, const std::string& request, double& replyMs);

struct Figures {
    double perSecond = 0, medianMs = 0, p99Ms = 0;
    long requests = 0, failures = 0;
};

// p in [0, 1] of sorted samples; 0 for none.
double Percentile(const std::vector<double>& sorted, double p);

// clients threads, each sending request after request for the window;
// a reply other than expected counts as a failure.
Figures LoadWindow(uint16_t port, int clients, std::chrono::milliseconds window, const std::string& request,
                   const std::string& expected);

// The turn of median throughput; failures are the most any turn had.
Figures MedianTurn(std::vector<Figures> turns);

} // namespace bench
