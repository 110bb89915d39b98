#pragma once
// The record layer of one FIAS link: frames with or without LRC, the code
// page of the hotel system, and, when the site switches it on, the
// acknowledgement: each record is answered ACK or NAK within the answer
// wait; after a NAK the sender sends the record again, up to Retries times,
// then drops it; after a silence it sends ENQ, and the receiver repeats its
// last answer, up to Enquiries times, after which the record is dropped as
// well. Without LRC a record cannot be told corrupt, so the answer is
// always ACK; with LRC a bad LRC, and a record that cannot be read, get NAK.
//
// The channel does no input or output and reads no clock: bytes and the
// time go in, bytes to write and notes for the log come out, which is what
// lets one thread drive it and a fuzzer try it.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FiasFrameUnit.h"
#include "FiasRecordUnit.h"

class TFiasChannel {
public:
    using Clock = std::chrono::steady_clock;

    struct TSettings {
        bool Lrc = false;
        bool Acknowledge = false;
        // The iconv name of the hotel system's code page; it must keep
        // printable ASCII as it is (FiasCodePageUsable).
        std::string CodePage = "UTF-8";
        Clock::duration AnswerWait = std::chrono::seconds(3);
        int Retries = 3;
        int Enquiries = 3;
    };

    // A record that came in whole: Ok with the record, or not with the reason.
    struct TReceived {
        bool Ok = false;
        TFiasRecord Record;
        std::string Error;
        std::string Shown; // its text for the log, in UTF-8, control characters escaped
    };

    explicit TFiasChannel(TSettings settings);

    std::vector<TReceived> Receive(std::string_view bytes, Clock::time_point now);
    // Without acknowledgement the record is written at once; with it, once
    // every record before it has been answered or dropped.
    void Send(const TFiasRecord& record, Clock::time_point now);
    // Lets the answer wait run out: ENQ, or the record dropped.
    void Tick(Clock::time_point now);
    // When Tick has something to do; nullopt while no record waits for its answer.
    std::optional<Clock::time_point> Deadline() const;

    // The bytes to write, in order; the channel forgets them.
    std::string TakeOutput();
    // What the log should hear of: records dropped, stray bytes, answers
    // that came unasked.
    std::vector<std::string> TakeNotes();

    // Records written and not yet answered, plus those waiting their turn.
    std::size_t Unsettled() const { return queue_.size(); }
    const TSettings& Settings() const { return settings_; }

private:
    struct TOutgoing {
        std::string Frame;
        std::string Shown;
    };
    TReceived Read(const TFiasFrameEvent& frame);
    void Answer(bool accepted);
    void OnAck(Clock::time_point now);
    void OnNak(Clock::time_point now);
    void OnEnq();
    void Transmit(Clock::time_point now);
    void Drop(const std::string& why, Clock::time_point now);
    void NoteOnce(bool& noted, const std::string& text);

    TSettings settings_;
    TFiasFrameReader reader_;
    std::string output_;
    std::vector<std::string> notes_;

    std::deque<TOutgoing> queue_; // front: written, waiting for its answer when awaiting_
    bool awaiting_ = false;
    Clock::time_point deadline_{};
    int naks_ = 0;
    int enquiries_ = 0;
    char lastAnswer_ = 0; // what an ENQ of the peer repeats
    bool notedUnasked_ = false;
};

// Whether iconv knows the code page and it keeps printable ASCII as it is,
// which the record's ids and separators need.
bool FiasCodePageUsable(const std::string& codePage, std::string& why);
