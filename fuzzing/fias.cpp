// The FIAS record layer as the hotel system's bytes reach it: the record
// parser, the framing with and without LRC, and the acknowledgement, driven by
// a script of the input: bytes received, records sent, time passing.
//
// Properties: a record read is written back as it was read; everything the
// channel writes is framed right (its LRC correct, no control character
// inside a record); with acknowledgement every record received and every ENQ
// is answered by exactly one ACK or NAK, and without it nothing is.
//
// Input: one byte of settings (bit 0 LRC, bit 1 acknowledgement, bits 2-3 the
// code page: UTF-8, GBK, ISO-8859-1), then steps of an operation byte and a
// length byte: 0 receive that many bytes, 1 send a record of that many bytes
// of text, 2 let length x 25 ms pass, 3 parse that many bytes as a record.
#include <string>

#include "FiasChannelUnit.h"
#include "FuzzSupport.h"

namespace {

using Clock = TFiasChannel::Clock;

struct TCount {
    std::size_t Frames = 0, Answers = 0, Enquiries = 0;
};

// Counts what a stream of link bytes holds, checking every frame.
TCount Examine(const std::string& bytes, bool lrc, bool checkFrames)
{
    TCount count;
    TFiasFrameReader reader(lrc);
    std::vector<TFiasFrameEvent> events;
    reader.Feed(bytes, events);
    for (const TFiasFrameEvent& event : events) {
        switch (event.Kind) {
        case TFiasFrameEvent::TKind::Frame:
            ++count.Frames;
            if (checkFrames) {
                FUZZ_CHECK(event.LrcOk);
                FUZZ_CHECK(!event.Overlong);
                for (char c : event.Bytes)
                    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
            }
            break;
        case TFiasFrameEvent::TKind::Ack:
        case TFiasFrameEvent::TKind::Nak:
            ++count.Answers;
            break;
        case TFiasFrameEvent::TKind::Enq:
            ++count.Enquiries;
            break;
        default:
            FUZZ_CHECK(!checkFrames); // the channel writes nothing else
            break;
        }
    }
    if (checkFrames)
        FUZZ_CHECK(!reader.InFrame());
    return count;
}

void RoundTrip(const TFiasRecord& record)
{
    const std::string text = FormatFiasRecord(record);
    if (Utf8Length(text) > FiasMaxRecordCharacters)
        return;
    std::string why;
    const auto again = ParseFiasRecord(text, why);
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == record);
}

const char* CodePage(uint8_t settings)
{
    switch ((settings >> 2) & 3) {
    case 1:
        return "GBK";
    case 2:
        return "ISO-8859-1";
    default:
        return "UTF-8";
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::TInput input(data, size);
    const uint8_t settingsByte = input.Byte();
    TFiasChannel::TSettings settings;
    settings.Lrc = settingsByte & 1;
    settings.Acknowledge = settingsByte & 2;
    settings.CodePage = CodePage(settingsByte);
    TFiasChannel channel(settings);
    Clock::time_point now{};
    std::string received, written;
    std::size_t frames = 0;
    while (input.Left() > 0) {
        const uint8_t operation = input.Byte() & 3;
        const std::size_t length = input.Byte();
        std::string bytes;
        for (std::size_t i = 0; i < length && input.Left() > 0; ++i)
            bytes += static_cast<char>(input.Byte());
        std::string why;
        if (operation == 0) {
            received += bytes;
            for (const auto& record : channel.Receive(bytes, now)) {
                ++frames;
                if (record.Ok)
                    RoundTrip(record.Record);
            }
        } else if (operation == 1) {
            const auto record = ParseFiasRecord(bytes, why);
            channel.Send(record ? *record : TFiasRecord("XX").Add("CT", bytes), now);
        } else if (operation == 2) {
            now += std::chrono::milliseconds(25 * length);
            channel.Tick(now);
        } else if (const auto record = ParseFiasRecord(bytes, why)) {
            RoundTrip(*record);
        }
        written += channel.TakeOutput();
        channel.TakeNotes();
    }
    const TCount in = Examine(received, settings.Lrc, false);
    const TCount out = Examine(written, settings.Lrc, true);
    FUZZ_CHECK(in.Frames == frames);
    if (settings.Acknowledge)
        FUZZ_CHECK(out.Answers == in.Frames + in.Enquiries);
    else
        FUZZ_CHECK(out.Answers == 0 && out.Enquiries == 0);
    return 0;
}
