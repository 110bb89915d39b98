/*
 * Turns a desk answer's status into the two letters of AS, with UR for Refused and for a value
 * outside the enumeration.
 */
#include "FiasKeyDeskUnit.h"

const char* FiasStatusCode(TFiasAnswerStatus status)
{
    switch (status) {
    case TFiasAnswerStatus::Ok:
        return "OK";
    case TFiasAnswerStatus::Busy:
        return "BY";
    case TFiasAnswerStatus::Retry:
        return "RY";
    case TFiasAnswerStatus::Refused:
        break;
    }
    return "UR";
}
