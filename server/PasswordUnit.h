#pragma once
// The administrator password is kept as an Argon2id password-hash string. A
// file of an older installation may still hold it in clear text; that value
// is accepted until the next save replaces it by its hash.
#include <string>

// True for a stored value that is a hash rather than clear text.
bool IsPasswordHash(const std::string& stored);
// A new salted hash of text (interactive cost). Throws ELockgateError when
// hashing fails (out of memory).
std::string HashAdminPassword(const std::string& text);
// Whether typed is the password that stored holds, hash or clear text. The
// comparison is exact; a clear-text value is compared in constant time.
bool CheckAdminPasswordText(const std::string& stored, const std::string& typed);

// The deployment's initial password lives, as its hash, in the file
// "lockgate-initial-password" beside the executable; a missing Password key
// means that hash.
std::string InitialPasswordFileName();
// Lets the headless run or a test point at another file; empty restores the default.
void SetInitialPasswordFileName(const std::string& fileName);
// The hash held in that file. When the file is missing or holds no hash,
// a value that no typed password matches, so that a broken installation
// opens no settings rather than all of them.
std::string InitialPasswordHash();

// The folder of the running executable (no trailing slash).
std::string ExecutableFolder();
