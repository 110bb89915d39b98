/*
 * Turns received bytes into records and records into bytes to write, holding the acknowledgement
 * state of both directions. Incoming frames are decoded, parsed and answered in Receive; outgoing
 * ones wait in queue_, whose front stays there until an ACK or Drop removes it, so that it can be
 * repeated. Send, OnAck and Drop all go through Transmit, which starts one record at a time. The
 * caller must collect TakeOutput and TakeNotes, and call Tick when Deadline has passed. No locking
 * is done here.
 */
#include "FiasChannelUnit.h"

#include <algorithm>
#include <iconv.h>

#include "CodePageUnit.h"

namespace {

bool IsAscii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Length of a UTF-8 sequence, from its first byte: 0xC3 gives 2, 0xE4 gives 3. A stray
// continuation byte (0x80 to 0xBF) counts as 1, so a walk over damaged text still moves on.
std::size_t SequenceLength(unsigned char lead)
{
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The record's text in the code page. A character whose bytes there would
// hold a "|" after its first (the second byte of a double-byte character
// can be one in GBK or Shift_JIS) becomes "?", so that a peer that splits
// the bytes at "|" before decoding them still finds every field.
std::string ToCodePage(const std::string& text, const std::string& codePage)
{
    if (IsAscii(text))
        return text;
    std::string bytes;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // A sequence cut off by the end of the text is taken as short as it is, so at never runs
        // past the end.
        const std::size_t length = std::min(SequenceLength(lead), text.size() - at);
        if (lead < 0x80) {
            bytes += text[at++];
            continue;
        }
        const std::string converted = Utf8ToCodePage(text.substr(at, length), codePage);
        at += length;
        const bool splits = converted.find('|', 1) != std::string::npos;
        bytes += splits ? std::string("?") : converted;
    }
    return bytes;
}

std::string ToUtf8(const std::string& bytes, const std::string& codePage)
{
    if (IsAscii(bytes))
        return bytes;
    return ValidFiasUtf8(CodePageToUtf8(bytes, codePage));
}

} // namespace

// The reader takes its LRC flag from settings_, not from the moved-from parameter; this needs
// settings_ declared before reader_ in the class.
TFiasChannel::TFiasChannel(TSettings settings) : settings_(std::move(settings)), reader_(settings_.Lrc) {}

std::vector<TFiasChannel::TReceived> TFiasChannel::Receive(std::string_view bytes, Clock::time_point now)
{
    using TKind = TFiasFrameEvent::TKind;
    std::vector<TFiasFrameEvent> events;
    reader_.Feed(bytes, events);
    std::vector<TReceived> received;
    for (const TFiasFrameEvent& event : events) {
        switch (event.Kind) {
        case TKind::Frame:
            received.push_back(Read(event));
            // The answer enters output_ before the caller sees the record, so a reply the caller
            // then sends follows the ACK on the wire.
            Answer(received.back().Ok);
            break;
        case TKind::Ack:
            OnAck(now);
            break;
        case TKind::Nak:
            OnNak(now);
            break;
        case TKind::Enq:
            OnEnq();
            break;
        case TKind::Stray:
            notes_.push_back(std::to_string(event.Count) + " byte(s) outside a record ignored: " +
                             ShowFiasText(ToUtf8(event.Bytes, settings_.CodePage)));
            break;
        case TKind::Cut:
            notes_.push_back("a record cut short by the start of another (STX) ignored: " +
                             ShowFiasText(ToUtf8(event.Bytes, settings_.CodePage)));
            break;
        }
    }
    return received;
}

TFiasChannel::TReceived TFiasChannel::Read(const TFiasFrameEvent& frame)
{
    TReceived received;
    const std::string text = ToUtf8(frame.Bytes, settings_.CodePage);
    received.Shown = ShowFiasText(text);
    // The order decides which reason is reported: length first, then LRC, and only a frame that
    // passes both is parsed.
    if (frame.Overlong) {
        received.Error = "longer than " + std::to_string(FiasMaxRecordCharacters) + " characters (" +
                         std::to_string(frame.Count) + " bytes)";
        received.Shown += "...";
    } else if (!frame.LrcOk) {
        received.Error = "its LRC does not match";
    } else if (auto record = ParseFiasRecord(text, received.Error)) {
        received.Ok = true;
        received.Record = std::move(*record);
    }
    return received;
}

void TFiasChannel::Answer(bool accepted)
{
    if (!settings_.Acknowledge)
        return;
    // NAK needs both a rejected record and LRC in use. The answer is remembered because an ENQ
    // asks for it again.
    lastAnswer_ = accepted || !settings_.Lrc ? fias::ACK : fias::NAK;
    output_ += lastAnswer_;
}

// OnAck, OnNak and OnEnq share one flag, so a channel logs a single note of this kind in its
// lifetime, whichever comes first.
void TFiasChannel::NoteOnce(bool& noted, const std::string& text)
{
    if (!noted)
        notes_.push_back(text);
    noted = true;
}

void TFiasChannel::OnAck(Clock::time_point now)
{
    if (!awaiting_) {
        NoteOnce(notedUnasked_,
                 settings_.Acknowledge
                     ? "an ACK or NAK came while no record waited for one; ignored"
                     : "the hotel system acknowledges records (ACK, NAK, ENQ), but "
                       "Acknowledge=0: set Acknowledge=1 in [FiasFrontEnd] if it expects answers");
        return;
    }
    // Must be cleared before Transmit, which does nothing while a record is still awaiting its
    // answer.
    awaiting_ = false;
    queue_.pop_front();
    Transmit(now);
}

void TFiasChannel::OnNak(Clock::time_point now)
{
    if (!awaiting_)
        return OnAck(now); // the same note
    // With Retries at 3, the first three NAKs repeat the frame and the fourth drops the record.
    if (naks_ >= settings_.Retries)
        return Drop("NAK after " + std::to_string(settings_.Retries) + " repetitions", now);
    ++naks_;
    // The repeated frame gets a full set of enquiries again, while naks_ keeps counting until the
    // next record starts.
    enquiries_ = 0;
    output_ += queue_.front().Frame;
    deadline_ = now + settings_.AnswerWait;
}

// Concerns only the answers given to the peer: the record this side has waiting, its counters and
// its deadline stay untouched.
void TFiasChannel::OnEnq()
{
    if (!settings_.Acknowledge) {
        NoteOnce(notedUnasked_,
                 "the hotel system acknowledges records (ACK, NAK, ENQ), but Acknowledge=0: set "
                 "Acknowledge=1 in [FiasFrontEnd] if it expects answers");
        return;
    }
    // Nothing answered yet: the record it asks about never arrived whole.
    output_ += lastAnswer_ ? lastAnswer_ : fias::NAK;
}

void TFiasChannel::Send(const TFiasRecord& record, Clock::time_point now)
{
    const std::string text = FormatFiasRecord(record);
    TOutgoing outgoing{FrameFias(ToCodePage(text, settings_.CodePage), settings_.Lrc), ShowFiasText(text)};
    // Here queue_ stays empty and awaiting_ false, so Unsettled is 0 and Deadline has no value.
    if (!settings_.Acknowledge) {
        output_ += outgoing.Frame;
        return;
    }
    queue_.push_back(std::move(outgoing));
    if (!awaiting_)
        Transmit(now);
}

// Starts the front record with fresh counters but leaves it in the queue, since OnNak needs its
// frame again and Drop its text.
void TFiasChannel::Transmit(Clock::time_point now)
{
    if (awaiting_ || queue_.empty())
        return;
    output_ += queue_.front().Frame;
    awaiting_ = true;
    naks_ = 0;
    enquiries_ = 0;
    deadline_ = now + settings_.AnswerWait;
}

void TFiasChannel::Drop(const std::string& why, Clock::time_point now)
{
    // The note has to come before pop_front, which destroys the text it quotes.
    notes_.push_back("record dropped, " + why + ": " + queue_.front().Shown);
    awaiting_ = false;
    queue_.pop_front();
    Transmit(now);
}

// Takes at most one step per call, and a time equal to the deadline counts as expired. With a wait
// of 3 seconds and 3 enquiries, a silent peer gets an ENQ after 3, 6 and 9 seconds, and the record
// is dropped after 12.
void TFiasChannel::Tick(Clock::time_point now)
{
    if (!awaiting_ || now < deadline_)
        return;
    if (enquiries_ >= settings_.Enquiries)
        return Drop("no ACK or NAK after " + std::to_string(settings_.Enquiries) + " ENQ", now);
    ++enquiries_;
    output_ += fias::ENQ;
    deadline_ = now + settings_.AnswerWait;
}

std::optional<TFiasChannel::Clock::time_point> TFiasChannel::Deadline() const
{
    if (!awaiting_)
        return std::nullopt;
    return deadline_;
}

std::string TFiasChannel::TakeOutput()
{
    std::string output;
    output.swap(output_);
    return output;
}

std::vector<std::string> TFiasChannel::TakeNotes()
{
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}

bool FiasCodePageUsable(const std::string& codePage, std::string& why)
{
    const iconv_t cd = iconv_open("UTF-8", codePage.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        why = "the code page " + codePage + " is not one iconv knows (iconv -l lists them)";
        return false;
    }
    iconv_close(cd);
    std::string ascii;
    // The 95 characters from space to "~"; control characters are not tried.
    for (char c = 0x20; c < 0x7F; ++c)
        ascii += c;
    // Both directions are tried, since records are converted each way. UTF-16, for one, fails
    // because every letter takes two bytes there.
    if (Utf8ToCodePage(ascii, codePage) != ascii || CodePageToUtf8(ascii, codePage) != ascii) {
        why = "the code page " + codePage +
              " does not keep ASCII as it is, which FIAS records need: name the hotel system's 8-bit or "
              "multi-byte code page (e.g. ISO-8859-1, WINDOWS-1252, GBK, UTF-8)";
        return false;
    }
    return true;
}
