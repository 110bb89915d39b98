#pragma once
// A pseudo-terminal whose slave side stands in for the encoder's serial port.
#include <string>

namespace encodersim {

class Pty {
public:
    // Opens the pair in raw mode; the master is non-blocking. The slave stays
    // open here as well, so the master never sees a hang-up while the driver
    // opens and closes the port between card operations.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Master() const { return master_; }
    const std::string& SlaveName() const { return slaveName_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
};

// Makes linkPath a symbolic link to target, atomically replacing an older
// link there (left by a run that did not stop cleanly). Anything at the path
// that is not a symbolic link is left alone and reported.
void PublishLink(const std::string& target, const std::string& linkPath);

// Removes linkPath when it still points to target (another run may have
// taken the path over since).
void RemoveLinkIfOurs(const std::string& target, const std::string& linkPath);

} // namespace encodersim
