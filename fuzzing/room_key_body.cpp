// The room-key front end's reading of a body, as the network sends it: it
// never throws anything but its own refusal, the refusal's text is UTF-8
// without control characters (it goes into an answer and the log), and a body
// it takes as JSON stays the same JSON once its raw control characters are
// gone.
#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "RoomKeyRequestUnit.h"
#include "Utf8Unit.h"

namespace {

bool HasControl(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F ||
            (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string problem = RoomKeyBodyProblem(body);
    FUZZ_CHECK(FirstNonUtf8Byte(problem) == std::string::npos && !HasControl(problem));
    if (problem.empty()) {
        const std::string flat = JsonWithoutRawControls(body);
        FUZZ_CHECK(!HasControl(flat));
        FUZZ_CHECK(nlohmann::json::parse(flat) == nlohmann::json::parse(body));
    }
    try {
        ParseRoomKeyRequest(body);
    } catch (const ERoomKeyBadRequest& e) {
        const std::string text = e.what();
        FUZZ_CHECK(FirstNonUtf8Byte(text) == std::string::npos && !HasControl(text));
        FUZZ_CHECK(!nlohmann::json({{"detail", text}, {"path", e.Path}}).dump().empty());
    }
    return 0;
}
