#pragma once
// The administrator password is kept as an Argon2id password-hash string. A
// file of an older installation may still hold it in clear text; that value
// is accepted until the next save replaces it by its hash.
#include <string>
#include <vector>

// True for a stored value that is a hash rather than clear text.
bool IsPasswordHash(const std::string& stored);
// A new salted hash of text (interactive cost). Throws ELockgateError when
// hashing fails (out of memory).
std::string HashAdminPassword(const std::string& text);
// Whether typed is the password that stored holds, hash or clear text. The
// comparison is exact; a clear-text value is compared in constant time.
bool CheckAdminPasswordText(const std::string& stored, const std::string& typed);

// The deployment's initial password lives, as its hash, in the file
// "lockgate-initial-password"; a missing Password key means that hash. The
// file is looked for in the home (once SetInitialPasswordHome has named it),
// then in /etc/lockgate, then beside the executable, and the first one that
// exists is used.
extern const char InitialPasswordFile[];
void SetInitialPasswordHome(const std::string& home);
// The folders looked in, in order.
std::vector<std::string> InitialPasswordFolders();
// Lets a test look in folders of its own instead; empty restores the usual ones.
void SetInitialPasswordFolders(const std::vector<std::string>& folders);

struct TInitialPassword {
    // The file found or, when none exists, the one to install (in the first folder).
    std::string FileName;
    bool Found = false;
    // Why the file gives no hash: empty when Hash is set.
    std::string Problem;
    std::string Hash;
};
// The initial password as the file in folders gives it.
TInitialPassword FindInitialPassword(const std::vector<std::string>& folders);
// The same in the folders looked in.
TInitialPassword FindInitialPassword();
// The hash held in that file. When the file is missing or holds no hash,
// a value that no typed password matches, so that a broken installation
// opens no settings rather than all of them.
std::string InitialPasswordHash();
// Empty when stored (the Password in force) can be given; otherwise one line
// saying that no administrator password is available, which file to install
// and where it was looked for. iniFileName: the settings file without a key.
std::string MissingPasswordText(const std::string& stored, const std::string& iniFileName);

// The folder of the running executable (no trailing slash).
std::string ExecutableFolder();
