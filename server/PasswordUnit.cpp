#include "PasswordUnit.h"

#include <climits>
#include <fstream>
#include <mutex>
#include <sodium.h>
#include <unistd.h>

#include "LockgateErrorUnit.h"

namespace {

const char HashPrefix[] = "$argon2id$";
// Starts like a hash but never verifies: what a missing initial password means.
const char LockedPassword[] = "$argon2id$locked";

std::mutex FileNameLock;
std::string FileNameOverride;

void InitSodium()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0)
            throw ELockgateError("libsodium cannot be initialised");
    });
}

std::string TrimLine(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

} // namespace

bool IsPasswordHash(const std::string& stored)
{
    return stored.rfind(HashPrefix, 0) == 0;
}

std::string HashAdminPassword(const std::string& text)
{
    InitSodium();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, text.data(), text.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw ELockgateError("Unable to hash the administrator password");
    return hash;
}

bool CheckAdminPasswordText(const std::string& stored, const std::string& typed)
{
    InitSodium();
    if (IsPasswordHash(stored)) {
        if (stored.size() >= crypto_pwhash_STRBYTES)
            return false;
        return crypto_pwhash_str_verify(stored.c_str(), typed.data(), typed.size()) == 0;
    }
    if (stored.size() != typed.size())
        return false;
    return stored.empty() || sodium_memcmp(stored.data(), typed.data(), stored.size()) == 0;
}

std::string ExecutableFolder()
{
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string exe(path, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string InitialPasswordFileName()
{
    std::lock_guard<std::mutex> guard(FileNameLock);
    return FileNameOverride.empty() ? ExecutableFolder() + "/lockgate-initial-password" : FileNameOverride;
}

void SetInitialPasswordFileName(const std::string& fileName)
{
    std::lock_guard<std::mutex> guard(FileNameLock);
    FileNameOverride = fileName;
}

std::string InitialPasswordHash()
{
    std::ifstream in(InitialPasswordFileName());
    std::string line;
    while (std::getline(in, line)) {
        line = TrimLine(line);
        if (IsPasswordHash(line))
            return line;
    }
    return LockedPassword;
}
