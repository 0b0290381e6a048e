/*
 * Fixed lookups for a module's registers, status codes and models, together with the parsing of
 * identification text. None of the functions keeps state. Model names serve both ways:
 * ModelFromName searches by calling ModelName, so the two cannot drift apart.
 */
#include "qxproto/QxModule.h"

namespace qxproto {

std::optional<RegisterRange> RegisterRangeOf(uint8_t reg) {
    switch (reg) {
    case RegDinNegation0:
    case RegDinNegation1:
    case RegDinNegation2:
    case RegDinNegation3:
    case RegAddress:
        return RegisterRange{0, 255};
    case RegProtocol:
        return RegisterRange{0, 1};
    case RegParity:
        return RegisterRange{0, 2};
    case RegSpeed:
        return RegisterRange{0, 8};
    default:
        // No range means the register is not known here, which differs from a known register with
        // a value outside its range.
        return std::nullopt;
    }
}

std::string_view ModuleStatusName(uint8_t status) {
    switch (status) {
    case MsOk:
        return "ok";
    case MsUnknownCommand:
        return "unknown command";
    case MsUnknownItem:
        return "unknown item or register";
    case MsValueOutOfRange:
        return "value out of range";
    case MsBadRestartPattern:
        return "bad restart pattern";
    case MsReadOnly:
        return "read-only item";
    case MsWriteOnly:
        return "write-only item";
    default:
        return "unknown module status";
    }
}

std::string_view ModelName(Model m) {
    switch (m) {
    case Model::QX7140C:
        return "QX-7140C";
    case Model::QX7145C:
        return "QX-7145C";
    case Model::QX7146C:
        return "QX-7146C";
    }
    return "";
}

std::string_view ModelDefaultVersion(Model m) {
    switch (m) {
    case Model::QX7140C:
        return "1.01";
    case Model::QX7145C:
        return "1.02";
    case Model::QX7146C:
        return "1.03";
    }
    return "";
}

// The match is exact and case-sensitive, so "QX-7140" without the final letter finds nothing.
std::optional<Model> ModelFromName(std::string_view name) {
    for (Model m : {Model::QX7140C, Model::QX7145C, Model::QX7146C})
        if (ModelName(m) == name)
            return m;
    return std::nullopt;
}

IdentificationText SplitIdentificationText(std::string_view identification) {
    const auto v = identification.find(IdentVersionSeparator);
    if (v == std::string_view::npos)
        return {identification, {}};
    // Splits at the first separator and leaves the separator out of both parts; a later one stays
    // in the second part.
    return {identification.substr(0, v), identification.substr(v + IdentVersionSeparator.size())};
}

bool IdentificationHasCounters(std::string_view identification) {
    // Model names are 8 characters long; substr shortens the piece when the text is shorter, and
    // it then matches no model.
    const std::optional<Model> m = ModelFromName(identification.substr(0, 8));
    // An unrecognised model is taken to have counters.
    return !m || ModelHasCounters(*m);
}

} // namespace qxproto
