#pragma once
// The bytes of a FIAS link: each record between STX and ETX, followed by its
// LRC when the site uses one, and between records the single bytes ACK, NAK
// and ENQ of the acknowledgement. The LRC is the XOR of every byte after STX
// up to and including ETX, so it can take any value (STX, ETX, NAK, "|"
// among them) and is found by its position, never by its value.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fias {
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char ENQ = 0x05;
constexpr char ACK = 0x06;
constexpr char NAK = 0x15;
} // namespace fias

// The LRC of the bytes between STX and ETX.
unsigned char FiasLrc(std::string_view record);
// STX, the record's bytes, ETX and, when lrc, the LRC.
std::string FrameFias(std::string_view record, bool lrc);

struct TFiasFrameEvent {
    enum class TKind {
        Frame, // a record: Bytes between STX and ETX
        Ack,   // ACK, NAK or ENQ outside a frame
        Nak,
        Enq,
        Stray, // bytes outside a frame that are none of those (Bytes: their start)
        Cut    // a frame that a new STX cut short (Bytes: what it held)
    };
    TKind Kind = TKind::Frame;
    std::string Bytes;
    std::size_t Count = 0; // Stray: how many bytes
    bool LrcOk = true;     // Frame with LRC: the byte after ETX matched
    bool Overlong = false; // Frame: longer than the limit; Bytes holds its start
};

// Takes the bytes of the link as they arrive, in pieces of any size, and
// turns them into events; a frame may span any number of pieces.
class TFiasFrameReader {
public:
    // maxBytes: a frame longer than this is reported Overlong and its rest
    // dropped, so that a peer cannot make the reader hold without bound.
    explicit TFiasFrameReader(bool lrc, std::size_t maxBytes = 8192) : lrc_(lrc), maxBytes_(maxBytes) {}
    void Feed(std::string_view bytes, std::vector<TFiasFrameEvent>& events);
    // Inside a frame that has not ended yet.
    bool InFrame() const { return state_ != TState::Outside; }

private:
    enum class TState { Outside, Inside, WantLrc };
    void Outside(char c, std::vector<TFiasFrameEvent>& events);
    void Inside(char c, std::vector<TFiasFrameEvent>& events);
    void EndFrame(bool lrcOk, std::vector<TFiasFrameEvent>& events);
    void FlushStray(std::vector<TFiasFrameEvent>& events);

    bool lrc_;
    std::size_t maxBytes_;
    TState state_ = TState::Outside;
    std::string frame_;
    std::size_t frameLength_ = 0; // with the bytes dropped past maxBytes_
    unsigned char xor_ = 0;
    std::string stray_;
    std::size_t strayCount_ = 0;
};
