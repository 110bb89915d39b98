/*
 * Wraps records for the link and takes received bytes apart again. Feed runs each byte through
 * three states: Outside waits for STX, Inside collects up to ETX, and WantLrc takes the one byte
 * after it. Events are appended in the order their bytes came. State is kept between calls, so a
 * reader belongs to one stream of bytes.
 */
#include "FiasFrameUnit.h"

namespace {
// How much of a run of stray bytes is kept to be shown.
constexpr std::size_t StrayShown = 64;
} // namespace

unsigned char FiasLrc(std::string_view record)
{
    unsigned char lrc = 0;
    for (char c : record)
        lrc ^= static_cast<unsigned char>(c);
    // ETX is part of the sum though not of record: for "A" the result is 0x41 ^ 0x03 = 0x42.
    return lrc ^ static_cast<unsigned char>(fias::ETX);
}

std::string FrameFias(std::string_view record, bool lrc)
{
    std::string bytes;
    bytes.reserve(record.size() + 3);
    bytes += fias::STX;
    bytes += record;
    bytes += fias::ETX;
    if (lrc)
        bytes += static_cast<char>(FiasLrc(record));
    return bytes;
}

void TFiasFrameReader::Feed(std::string_view bytes, std::vector<TFiasFrameEvent>& events)
{
    for (char c : bytes) {
        switch (state_) {
        case TState::Outside:
            Outside(c, events);
            break;
        case TState::Inside:
            Inside(c, events);
            break;
        case TState::WantLrc:
            // Whatever its value, this byte ends the frame: an STX here is an LRC, not a new
            // record.
            EndFrame(static_cast<unsigned char>(c) == xor_, events);
            break;
        }
    }
    // Stray bytes are reported with the piece that held them, so a run split over two pieces gives
    // two events.
    FlushStray(events);
}

void TFiasFrameReader::Outside(char c, std::vector<TFiasFrameEvent>& events)
{
    using TKind = TFiasFrameEvent::TKind;
    if (c == fias::STX) {
        FlushStray(events);
        state_ = TState::Inside;
        frame_.clear();
        frameLength_ = 0;
        xor_ = 0;
        return;
    }
    if (c == fias::ACK || c == fias::NAK || c == fias::ENQ) {
        FlushStray(events);
        events.push_back({c == fias::ACK ? TKind::Ack : c == fias::NAK ? TKind::Nak : TKind::Enq, {}, 0});
        return;
    }
    if (stray_.size() < StrayShown)
        stray_ += c;
    ++strayCount_;
}

void TFiasFrameReader::Inside(char c, std::vector<TFiasFrameEvent>& events)
{
    // The state stays Inside, as the STX that cuts one frame opens the next.
    if (c == fias::STX) {
        TFiasFrameEvent cut;
        cut.Kind = TFiasFrameEvent::TKind::Cut;
        cut.Bytes = std::move(frame_);
        cut.Count = frameLength_;
        events.push_back(std::move(cut));
        frame_.clear();
        frameLength_ = 0;
        xor_ = 0;
        return;
    }
    // Before the ETX test, so that ETX enters the sum as it does in FiasLrc.
    xor_ ^= static_cast<unsigned char>(c);
    if (c == fias::ETX) {
        if (lrc_)
            state_ = TState::WantLrc;
        else
            EndFrame(true, events);
        return;
    }
    if (frame_.size() < maxBytes_)
        frame_ += c;
    // Counts dropped bytes too: with maxBytes_ 8192, a frame of 8193 keeps 8192 and EndFrame marks
    // it Overlong.
    ++frameLength_;
}

void TFiasFrameReader::EndFrame(bool lrcOk, std::vector<TFiasFrameEvent>& events)
{
    TFiasFrameEvent frame;
    frame.Kind = TFiasFrameEvent::TKind::Frame;
    frame.Overlong = frameLength_ > maxBytes_;
    frame.Bytes = std::move(frame_);
    frame.Count = frameLength_;
    frame.LrcOk = lrcOk;
    events.push_back(std::move(frame));
    frame_.clear();
    state_ = TState::Outside;
}

void TFiasFrameReader::FlushStray(std::vector<TFiasFrameEvent>& events)
{
    if (strayCount_ == 0)
        return;
    TFiasFrameEvent stray;
    stray.Kind = TFiasFrameEvent::TKind::Stray;
    stray.Bytes = std::move(stray_);
    stray.Count = strayCount_;
    events.push_back(std::move(stray));
    stray_.clear();
    strayCount_ = 0;
}
