#pragma once
// A folder of the test's own under the temporary directory ($TMPDIR or
// /tmp), made at construction and removed with everything in it at the end.
#include <filesystem>
#include <string>

namespace testsupport {

class TTempDir {
public:
    // prefix names the folder, so that one left by a crashed run tells whose it was.
    explicit TTempDir(const std::string& prefix = "lockgate-test");
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    std::string Path() const { return path_.string(); }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The whole file, empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Replaces the file with bytes.
void WriteFileBytes(const std::string& path, const std::string& bytes);

} // namespace testsupport
