#pragma once
// What the fuzz targets share: the entry point's signature, a check that a
// property holds (a failed one aborts, so that the fuzzer keeps the input),
// a well-formedness check of a reply, and a split of the input into parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace fuzzing {

// True when text is one well-formed XML 1.0 document without a document
// type declaration; expat decides, independently of the server's reader.
bool WellFormedXml(std::string_view text);

// Takes the input apart: Byte() and Text() from the front, Rest() the remainder.
class TInput {
public:
    TInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte()
    {
        if (at_ >= size_)
            return 0;
        return data_[at_++];
    }
    // Up to max bytes, ended by a NUL byte in the input (consumed) or its end.
    std::string Text(size_t max)
    {
        std::string text;
        while (at_ < size_ && text.size() < max) {
            const char c = static_cast<char>(data_[at_++]);
            if (c == '\0')
                break;
            text.push_back(c);
        }
        return text;
    }
    std::string Rest()
    {
        std::string rest(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
        at_ = size_;
        return rest;
    }
    size_t Left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

} // namespace fuzzing
