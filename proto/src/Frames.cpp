/*
 * Turns a decode status into a short text with static lifetime, so the caller never frees it.
 */
#include "qxproto/Frames.h"

namespace qxproto {

const char* DecodeStatusName(DecodeStatus s) {
    switch (s) {
    case DecodeStatus::Ok:
        return "ok";
    case DecodeStatus::TooShort:
        return "too short";
    case DecodeStatus::TooLong:
        return "too long";
    case DecodeStatus::BadStart:
        return "bad start byte";
    case DecodeStatus::BadCheck:
        return "bad check";
    case DecodeStatus::BadFunction:
        return "bad function";
    case DecodeStatus::BadCount:
        return "bad count";
    case DecodeStatus::AddressMismatch:
        return "address mismatch";
    case DecodeStatus::Exception:
        return "exception reply";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // about a missing case.
    return "?";
}

} // namespace qxproto
