#include "CardOperationUnit.h"

#include <array>

namespace {

struct TOutcomeNames {
    TCardOutcomeKind Kind;
    const char* Label;
    const char* Text;
};

constexpr std::array<TOutcomeNames, 7> kOutcomeNames{{
    {TCardOutcomeKind::Written, "ok", "成功"},
    {TCardOutcomeKind::Refused, "refused", "拒绝"},
    {TCardOutcomeKind::EncoderBusy, "encoder_busy", "发卡器忙"},
    {TCardOutcomeKind::RoomBusy, "room_busy", "房间忙"},
    {TCardOutcomeKind::EncoderFailed, "encoder_failed", "发卡器失败"},
    {TCardOutcomeKind::StoreUnreadable, "store_unreadable", "记录库无法读取"},
    {TCardOutcomeKind::WrittenNotRecorded, "not_recorded", "已写卡，房间未记录"},
}};

const TOutcomeNames& NamesOf(TCardOutcomeKind kind)
{
    for (const TOutcomeNames& names : kOutcomeNames)
        if (names.Kind == kind)
            return names;
    return kOutcomeNames[1];
}

} // namespace

const char* CardOperationKindName(TCardOperationKind kind)
{
    switch (kind) {
    case TCardOperationKind::New:
        return "new";
    case TCardOperationKind::Copy:
        return "copy";
    case TCardOperationKind::Read:
        return "read";
    case TCardOperationKind::Erase:
        return "erase";
    }
    return "new";
}

const char* CardOutcomeLabel(TCardOutcomeKind kind)
{
    return NamesOf(kind).Label;
}

const char* CardOutcomeText(TCardOutcomeKind kind)
{
    return NamesOf(kind).Text;
}

TCardOperationScope::TCardOperationScope(TCardJournalSink* sink, const TClock& clock, std::string frontEnd,
                                         std::string encoder, std::string room, TCardOperationKind kind)
    : sink_(sink), clock_(clock), began_(std::chrono::steady_clock::now())
{
    operation_.FrontEnd = std::move(frontEnd);
    operation_.Encoder = std::move(encoder);
    operation_.Room = std::move(room);
    operation_.Kind = kind;
    if (sink_)
        sink_->Began(operation_.Encoder);
}

TCardOperationScope::~TCardOperationScope()
{
    Finish(TCardOutcomeKind::EncoderFailed, "the operation ended in an error (the log has it)");
}

void TCardOperationScope::Finish(TCardOutcomeKind outcome, const std::string& reason, int64_t cardNo)
{
    if (finished_)
        return;
    finished_ = true;
    if (!sink_)
        return;
    operation_.Outcome = outcome;
    operation_.Reason = outcome == TCardOutcomeKind::Written ? std::string() : reason;
    operation_.CardNo = cardNo;
    operation_.Duration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began_);
    operation_.Time = clock_.Now();
    try {
        sink_->Ended(operation_);
    } catch (...) {
        // The journal is for watching: a card is never failed by it.
    }
}

void TCardOperationScope::Finish(const TCardOutcome& outcome)
{
    Finish(outcome.Kind, outcome.Reason, outcome.CardWritten() ? outcome.CardNo : 0);
}
