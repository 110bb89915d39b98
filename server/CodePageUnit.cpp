/*
 * Converts text between UTF-8 and a named character set through iconv, replacing what cannot be
 * converted by "?". The public functions return the text as it is when the code page is UTF-8
 * itself; otherwise they go through Convert, which opens a TIconv for that one call. The system
 * variants take the name from the process locale, so InitCodePage has to run before them.
 */
#include "CodePageUnit.h"

#include <cerrno>
#include <clocale>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

namespace {

bool IsUtf8Name(const std::string& name)
{
    return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "UTF8") == 0;
}

// Length of the UTF-8 sequence that starts with lead; 1 for a stray byte, so
// that a bad byte costs one "?" and the rest of the text survives.
size_t Utf8SequenceLength(unsigned char lead)
{
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    // Leads E0 to EF start three bytes; F5 to FF also get here and count as stray.
    if (lead >= 0xE0)
        return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2)
        return 2;
    return 1;
}

// Owns one iconv descriptor and closes it once, which is why copying is ruled out.
class TIconv {
public:
    TIconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~TIconv()
    {
        if (Valid())
            iconv_close(cd_);
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    // iconv_open reports failure as -1, not as a null pointer.
    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts everything; skip(in, left) says how many bytes a bad character
    // of the source takes.
    std::string Convert(const std::string& in, bool sourceIsUtf8)
    {
        std::string out;
        char buffer[1024];
        char* src = const_cast<char*>(in.data());
        size_t left = in.size();
        while (left > 0) {
            char* dst = buffer;
            size_t room = sizeof buffer;
            size_t rc = iconv(cd_, &src, &left, &dst, &room);
            // Appended before the result is looked at, because iconv may have converted a good
            // part before it stopped.
            out.append(buffer, static_cast<size_t>(dst - buffer));
            if (rc != static_cast<size_t>(-1))
                continue;
            // The buffer is full; src and left have already moved on, so the next round continues
            // with an empty one.
            if (errno == E2BIG)
                continue;
            // EILSEQ (cannot be held or read) or EINVAL (cut off at the end).
            size_t skip = sourceIsUtf8 ? Utf8SequenceLength(static_cast<unsigned char>(*src)) : 1;
            // A character cut off at the end has fewer bytes than its lead announces: with two of
            // three left, both go for one "?".
            if (skip > left)
                skip = left;
            src += skip;
            left -= skip;
            out += '?';
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        // A target with shift states may need closing bytes to return to its initial state; this
        // call writes them.
        char* dst = buffer;
        size_t room = sizeof buffer;
        iconv(cd_, nullptr, nullptr, &dst, &room);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        return out;
    }

private:
    iconv_t cd_;
};

std::string Convert(const std::string& text, const std::string& to, const std::string& from)
{
    if (text.empty())
        return text;
    TIconv cd(to, from);
    // For a character set iconv does not know, the text is passed on unconverted instead of
    // failing.
    if (!cd.Valid())
        return text;
    return cd.Convert(text, IsUtf8Name(from));
}

} // namespace

void InitCodePage()
{
    // The empty name selects the locale from the environment. Without this call the program stays
    // in the "C" locale.
    std::setlocale(LC_CTYPE, "");
}

std::string SystemCodePage()
{
    std::string name = nl_langinfo(CODESET);
    // The names of plain ASCII, the first being glibc's for the "C" locale. UTF-8 contains ASCII,
    // so text beyond it survives instead of becoming "?".
    if (name.empty() || name == "ANSI_X3.4-1968" || strcasecmp(name.c_str(), "ASCII") == 0 ||
        strcasecmp(name.c_str(), "US-ASCII") == 0)
        return "UTF-8";
    return name;
}

std::string Utf8ToCodePage(const std::string& text, const std::string& codePage)
{
    if (IsUtf8Name(codePage))
        return text;
    return Convert(text, codePage, "UTF-8");
}

std::string CodePageToUtf8(const std::string& bytes, const std::string& codePage)
{
    if (IsUtf8Name(codePage))
        return bytes;
    return Convert(bytes, "UTF-8", codePage);
}

std::string Utf8ToSystem(const std::string& text)
{
    return Utf8ToCodePage(text, SystemCodePage());
}

std::string SystemToUtf8(const std::string& bytes)
{
    return CodePageToUtf8(bytes, SystemCodePage());
}
