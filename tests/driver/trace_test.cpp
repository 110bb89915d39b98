// Run with VEXACARD_TRACE naming a file before the library is loaded; the
// argument --trace-file=<path> names the same file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_fixture.h"

namespace vexacard::test {
namespace {

std::string traceFile;

// Reads from the offset to the end of the file, in binary so that offsets count bytes.
std::string ReadFrom(const std::string& path, std::streamoff offset)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(SimulatorTest, EveryFrameSentAndReceivedIsTracedAsHex)
{
    ASSERT_FALSE(traceFile.empty()) << "run with --trace-file";
    // The trace file may already hold lines from earlier tests or runs. Its present end is noted,
    // with 0 for a file not there yet, and just what is added after that is examined.
    std::ifstream probe(traceFile, std::ios::binary | std::ios::ate);
    const std::streamoff start = probe ? static_cast<std::streamoff>(probe.tellg()) : 0;
    Handle h = Open();
    GuestCardRecord back{};
    ASSERT_EQ(ReadCardInfo(h.get(), &back), 0);
    const std::string trace = ReadFrom(traceFile, start);
    // In both frames looked for, the third byte is five less than the length: 0x0C, or 12, in this
    // one of 17 bytes and 0x3C, or 60, in the 65-byte answer.
    EXPECT_NE(trace.find("vexacard TX 5D 5D 0C E0 01 4C 47 5A 31 9E 27 03 00 01 02 55 DD\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("vexacard RX 5D 5D 3C"), std::string::npos) << "the 65-byte answer to the read";
    std::size_t lines = 0;
    for (char c : trace)
        lines += c == '\n';
    // Two requests with two lines each make four; a repeated request would show up as more.
    EXPECT_EQ(lines, 4u) << "read and signal, each sent and answered";
}

} // namespace
} // namespace vexacard::test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const char* flag = "--trace-file=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            vexacard::test::traceFile = argv[i] + std::strlen(flag);
    return RUN_ALL_TESTS();
}
