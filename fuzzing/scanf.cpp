// The tool's scanner and number reading. The count it answers never exceeds
// the targets; a word fits its buffer with its NUL; a number it reads is
// written back as the same number.
#include <array>
#include <stdexcept>
#include <vector>
#include <cstring>

#include "FuzzSupport.h"
#include "Scanf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::TInput input(data, size);
    const std::string format = input.Text(32);
    const uint8_t shape = input.Byte();
    const std::string text = input.Rest();

    int32_t numbers[3] = {};
    long double reals[2] = {};
    std::array<char, 8> word{};
    std::array<char, 1> tiny{};
    std::vector<demo::ScanfTarget> targets;
    // Each pair of bits of shape picks the next target's type.
    for (int i = 0; i < 3; ++i) {
        switch ((shape >> (2 * i)) & 3) {
        case 0: targets.emplace_back(&numbers[i]); break;
        case 1: targets.emplace_back(&reals[i % 2]); break;
        case 2: targets.emplace_back(std::span<char>(word)); break;
        default: targets.emplace_back(std::span<char>(tiny)); break;
        }
    }
    try {
        const int filled = demo::Scanf(text, format, targets);
        FUZZ_CHECK(filled >= 0 && filled <= static_cast<int>(targets.size()));
    } catch (const demo::EConvertError&) {
    } catch (const std::invalid_argument&) {
    }
    FUZZ_CHECK(std::memchr(word.data(), 0, word.size()) != nullptr && tiny[0] == 0);
    try {
        const int32_t value = demo::StrToInt(text);
        FUZZ_CHECK(demo::StrToInt(std::to_string(value)) == value);
    } catch (const demo::EConvertError&) {
    }
    return 0;
}
