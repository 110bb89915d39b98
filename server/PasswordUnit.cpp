/*
 * Hashes and verifies the administrator password with libsodium and locates the deployment's
 * initial one. A stored value is told apart by its prefix: a hash is verified, anything else is
 * compared as clear text. The initial hash comes from the first existing file in an ordered folder
 * list; without one, a locked value stands in, which MissingPasswordText later recognises in order
 * to explain what to install. The folder settings are shared between threads under one mutex.
 */
#include "PasswordUnit.h"

#include <climits>
#include <fstream>
#include <mutex>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LockgateErrorUnit.h"

namespace {

const char HashPrefix[] = "$argon2id$";
// Starts like a hash but never verifies: what a missing initial password means.
const char LockedPassword[] = "$argon2id$locked";

// Guards PasswordHome and FoldersOverride.
std::mutex FileNameLock;
std::string PasswordHome;
std::vector<std::string> FoldersOverride;

void InitSodium()
{
    static std::once_flag once;
    // If the initialisation throws, the flag stays unset and the next call tries again.
    // sodium_init returns 1 when already initialised, so only a negative result is a failure.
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
    // For two spaces, "ab" and a carriage return, b is 2 and the last kept index 3, giving length
    // 2. This also lets files with CRLF line ends work.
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
    // The output string carries its own salt and cost settings, so verification needs nothing
    // stored beside it.
    if (crypto_pwhash_str(hash, text.data(), text.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw ELockgateError("Unable to hash the administrator password");
    return hash;
}

bool CheckAdminPasswordText(const std::string& stored, const std::string& typed)
{
    InitSodium();
    if (IsPasswordHash(stored)) {
        // A valid hash string fits in this size with its terminator, so a longer value is refused
        // before verification. The locked value gets past this test but cannot be parsed as a
        // hash, so it matches nothing.
        if (stored.size() >= crypto_pwhash_STRBYTES)
            return false;
        return crypto_pwhash_str_verify(stored.c_str(), typed.data(), typed.size()) == 0;
    }
    // sodium_memcmp reads the same number of bytes from both sides, so the lengths must agree
    // first.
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
    // readlink adds no terminating null, so the string is built from the returned length.
    std::string exe(path, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    // A program directly under the root yields "/", while /opt/app/server yields /opt/app.
    return slash == 0 ? "/" : exe.substr(0, slash);
}

const char InitialPasswordFile[] = "lockgate-initial-password";

void SetInitialPasswordHome(const std::string& home)
{
    std::lock_guard<std::mutex> guard(FileNameLock);
    PasswordHome = home;
}

std::vector<std::string> InitialPasswordFolders()
{
    std::lock_guard<std::mutex> guard(FileNameLock);
    // An override replaces the whole list, home included. The result is a copy, so callers walk it
    // without holding the lock.
    if (!FoldersOverride.empty())
        return FoldersOverride;
    std::vector<std::string> folders;
    if (!PasswordHome.empty())
        folders.push_back(PasswordHome);
    folders.push_back("/etc/lockgate");
    folders.push_back(ExecutableFolder());
    return folders;
}

void SetInitialPasswordFolders(const std::vector<std::string>& folders)
{
    std::lock_guard<std::mutex> guard(FileNameLock);
    FoldersOverride = folders;
}

TInitialPassword FindInitialPassword(const std::vector<std::string>& folders)
{
    TInitialPassword found;
    for (const std::string& folder : folders) {
        const std::string file = folder + "/" + InitialPasswordFile;
        struct stat st {};
        // The first file that exists settles the search, even if it turns out to hold no hash;
        // later folders are then not tried.
        if (::stat(file.c_str(), &st) == 0) {
            found.FileName = file;
            found.Found = true;
            break;
        }
    }
    if (!found.Found) {
        found.FileName = (folders.empty() ? std::string(".") : folders.front()) + "/" + InitialPasswordFile;
        found.Problem = "no initial password file was found";
        return found;
    }
    std::ifstream in(found.FileName);
    std::string line;
    while (in && std::getline(in, line)) {
        line = TrimLine(line);
        // Lines before the first hash are skipped, so the file may contain other text.
        if (IsPasswordHash(line)) {
            found.Hash = line;
            return found;
        }
    }
    // Reaching the end of the file means it was read but held no hash; stopping without that, as
    // after a failed open, counts as unreadable.
    found.Problem = found.FileName + (in.bad() || !in.eof() ? " cannot be read" : " holds no password hash");
    return found;
}

TInitialPassword FindInitialPassword()
{
    return FindInitialPassword(InitialPasswordFolders());
}

std::string InitialPasswordHash()
{
    const TInitialPassword initial = FindInitialPassword();
    return initial.Hash.empty() ? LockedPassword : initial.Hash;
}

std::string MissingPasswordText(const std::string& stored, const std::string& iniFileName)
{
    if (stored != LockedPassword)
        return {};
    const std::vector<std::string> folders = InitialPasswordFolders();
    // The search is repeated on the same folder list that the message prints, so the reason and
    // the places named agree.
    const TInitialPassword initial = FindInitialPassword(folders);
    std::string lookedIn;
    for (const std::string& folder : folders)
        lookedIn += (lookedIn.empty() ? "" : ", ") + folder;
    return "no administrator password: " + iniFileName + " has no Password key and " + initial.Problem +
           "; install " + InitialPasswordFile + " as " + initial.FileName + " (looked for in " + lookedIn +
           ") or set Password in [SysOption] of " + iniFileName;
}
