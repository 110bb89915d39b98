#pragma once
// The key records of a FIAS link read into what the desk is asked
// (KR, KD, KZ), and the desk's answers written as the records that answer
// them (KA, or KZ for a read).
#include <string>
#include <vector>

#include "FiasKeyDeskUnit.h"
#include "FiasRecordUnit.h"

// What a record from the hotel system asks for.
struct TFiasKeyOrder {
    enum class TKind { MakeKey, DeleteKeys, ReadKey, Refuse };
    TKind Kind = TKind::Refuse;
    TFiasKeyRequest Request;
    // Refuse: the answer, without asking the desk.
    TFiasKeyAnswer Refusal;
    // For the log: what of the request is not used.
    std::vector<std::string> Notes;
};

// encoders: the ids KC may name. Any record but KR, KD and KZ is refused.
TFiasKeyOrder ReadKeyOrder(const TFiasRecord& record, const std::vector<std::string>& encoders);

struct TFiasAnswerFormat {
    std::string CodePage = "UTF-8"; // CT is cut to 40 bytes in it
    bool CardSerial = true;         // $2 is declared on KA
};

// The answer to request: KZ for a KZ, else KA. now: DA/TI.
TFiasRecord KeyAnswerRecord(const TFiasRecord& request, const TFiasKeyAnswer& answer,
                            const TFiasAnswerFormat& format, TDateTime now);

// The answer record's limit for CT, in bytes of the code page.
constexpr std::size_t FiasClerkTextBytes = 40;
// text cut at a character so that it takes at most FiasClerkTextBytes in codePage.
std::string FiasClerkText(const std::string& text, const std::string& codePage);
