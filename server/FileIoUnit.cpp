/*
 * Moves whole byte strings between files and memory with stdio reads and raw descriptor writes.
 */
#include "FileIoUnit.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, n);
    // fread also stops short on an error; after one, bytes keeps what was read before it.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero count fails too, otherwise the loop could spin.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
