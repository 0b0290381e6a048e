/*
 * Checks the Quilink codec against fixed byte strings, for serial frames and for the UDP form that
 * puts a transaction id in front. Good requests and replies are encoded and decoded and must match
 * in both directions. Tables of bad frames drive one parameterised suite per decoder, which checks
 * the status returned and that a refusal leaves the caller's variables alone. A last test cuts a
 * good request at every length.
 */
#include "qxproto/Quilink.h"
#include "Hex.h"
#include "qxproto/QxModule.h"

#include <gtest/gtest.h>

using namespace qxproto;

namespace {

struct RequestCase {
    const char* name;
    Request request;
    const char* bytes;
};

// A request takes ten bytes: A5, address, command, parameter, five data bytes and a check byte
// that brings the sum to 0 modulo 256. For Ident0, A5 + 01 + C8 = 16E, and 6E + 92 = 100.
const RequestCase kRequests[] = {
    {"Ident0", {1, CmdReadIdentification, 0, {0, 0, 0, 0, 0}}, "A5 01 C8 00 00 00 00 00 00 92"},
    {"ReadReg63", {5, CmdReadRegister, 0, {0, 63, 63, 0, 0}}, "A5 05 66 00 00 3F 3F 00 00 72"},
    {"WriteReg62", {1, CmdWriteRegister, 0, {0, 62, 62, 7, 7}}, "A5 01 67 00 00 3E 3E 07 07 69"},
    {"Restart", {1, CmdWriteItem, ItemRestart, RestartPattern}, "A5 01 01 FF 52 45 53 45 54 D7"},
    {"Inputs", {1, CmdReadItem, ItemInputs, {0, 0, 0, 0, 0}}, "A5 01 00 40 00 00 00 00 00 1A"},
};

class QuilinkRequest : public testing::TestWithParam<RequestCase> {};

} // namespace

TEST_P(QuilinkRequest, EncodesAndDecodesTheDocumentedBytes) {
    // The reference stays valid for the whole test, as GoogleTest keeps the parameter alive.
    const auto& c = GetParam();
    EXPECT_EQ(Bytes(quilink::EncodeRequest(c.request)), Hex(c.bytes));
    Request back;
    ASSERT_EQ(quilink::DecodeRequest(Hex(c.bytes), back), DecodeStatus::Ok);
    EXPECT_EQ(back, c.request);
}

INSTANTIATE_TEST_SUITE_P(Doc, QuilinkRequest, testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuilinkReply, EncodesAndDecodesTheDocumentedBytes) {
    // A reply takes nine bytes: 5A, address, status, five data bytes and the check byte. The first
    // data byte repeats the command (200 = C8), which leaves four bytes for text or for a number
    // sent low byte first, as 78 56 34 12 for 0x12345678.
    const std::pair<Reply, const char*> cases[] = {
        {{1, 0, {200, 'Q', 'X', '-', '7'}}, "5A 01 00 C8 51 58 2D 37 D0"},
        {{1, 0, {200, '1', '.', '0', '3'}}, "5A 01 00 C8 31 2E 30 33 1B"},
        {{5, 0, {102, 63, 63, 5, 5}}, "5A 05 00 66 3F 3F 05 05 B3"},
        {{1, 0, {0, 0x78, 0x56, 0x34, 0x12}}, "5A 01 00 00 78 56 34 12 91"},
        {{1, MsReadOnly, {1, 0, 0, 0, 0}}, "5A 01 05 01 00 00 00 00 9F"},
    };
    for (const auto& [reply, bytes] : cases) {
        EXPECT_EQ(Bytes(quilink::EncodeReply(reply)), Hex(bytes));
        Reply back;
        ASSERT_EQ(quilink::DecodeReply(Hex(bytes), back), DecodeStatus::Ok) << bytes;
        EXPECT_EQ(back, reply);
    }
}

TEST(QuilinkUdp, CarriesTheTransactionId) {
    Request req{1, CmdReadIdentification, 0, {}};
    // The id is sent high byte first and is not part of the checksum: the check byte is 92, as in
    // the same frame without an id.
    EXPECT_EQ(Bytes(quilink::EncodeUdpRequest(0x1234, req)), Hex("12 34 A5 01 C8 00 00 00 00 00 00 92"));
    Reply rep{1, 0, {200, 'Q', 'X', '-', '7'}};
    EXPECT_EQ(Bytes(quilink::EncodeUdpReply(0x1234, rep)), Hex("12 34 5A 01 00 C8 51 58 2D 37 D0"));

    uint16_t tx = 0;
    Reply back;
    // A different id with an unchanged check byte D0 must still decode.
    ASSERT_EQ(quilink::DecodeUdpReply(Hex("AB CD 5A 01 00 C8 51 58 2D 37 D0"), tx, back), DecodeStatus::Ok);
    EXPECT_EQ(tx, 0xABCD);
    EXPECT_EQ(back, rep);
}

namespace {

struct Reject {
    const char* name;
    const char* bytes;
    DecodeStatus expected;
};

// Each decoder gets frames that are one fault away from a good one.
const Reject kBadRequests[] = {
    {"Empty", "", DecodeStatus::TooShort},
    {"OneShort", "A5 01 C8 00 00 00 00 00 00", DecodeStatus::TooShort},
    {"OneLong", "A5 01 C8 00 00 00 00 00 00 92 00", DecodeStatus::TooLong},
    {"BadCheck", "A5 01 C8 00 00 00 00 00 00 93", DecodeStatus::BadCheck},
    {"FlippedDataBit", "A5 01 C8 00 00 00 01 00 00 92", DecodeStatus::BadCheck},
    {"ReplyStart", "5A 01 C8 00 00 00 00 00 00 92", DecodeStatus::BadStart},
    {"Garbage", "FF FF FF FF FF FF FF FF FF FF", DecodeStatus::BadStart},
};
const Reject kBadReplies[] = {
    {"Empty", "", DecodeStatus::TooShort},
    {"OneShort", "5A 01 00 C8 51 58 2D 37", DecodeStatus::TooShort},
    {"OneLong", "5A 01 00 C8 51 58 2D 37 D0 D0", DecodeStatus::TooLong},
    {"BadCheck", "5A 01 00 C8 51 58 2D 37 D1", DecodeStatus::BadCheck},
    {"RequestStart", "A5 01 00 C8 51 58 2D 37 D0", DecodeStatus::BadStart},
};
// A UDP reply is exactly 2 + 9 = 11 bytes. Without the id nine are left, which is TooShort; a
// request with an id has twelve and is TooLong before its start byte matters.
const Reject kBadUdpReplies[] = {
    {"NoTxId", "5A 01 00 C8 51 58 2D 37 D0", DecodeStatus::TooShort},
    {"OneLong", "12 34 5A 01 00 C8 51 58 2D 37 D0 00", DecodeStatus::TooLong},
    {"BadCheck", "12 34 5A 01 00 C8 51 58 2D 37 D1", DecodeStatus::BadCheck},
    {"Request", "12 34 A5 01 C8 00 00 00 00 00 00 92", DecodeStatus::TooLong},
};

class QuilinkRejectRequest : public testing::TestWithParam<Reject> {};
class QuilinkRejectReply : public testing::TestWithParam<Reject> {};
class QuilinkRejectUdpReply : public testing::TestWithParam<Reject> {};
auto CaseName = [](const auto& info) { return std::string(info.param.name); };

} // namespace

TEST_P(QuilinkRejectRequest, Refused) {
    // Values that no row decodes to, so that a partial write before the refusal is seen.
    Request out{9, 9, 9, {9, 9, 9, 9, 9}};
    const Request before = out;
    EXPECT_EQ(quilink::DecodeRequest(Hex(GetParam().bytes), out), GetParam().expected);
    EXPECT_EQ(out, before);
}
TEST_P(QuilinkRejectReply, Refused) {
    Reply out{9, 9, {9, 9, 9, 9, 9}};
    const Reply before = out;
    EXPECT_EQ(quilink::DecodeReply(Hex(GetParam().bytes), out), GetParam().expected);
    EXPECT_EQ(out, before);
}
TEST_P(QuilinkRejectUdpReply, Refused) {
    Reply out;
    // The id stands before the frame and could be read early; 7 must survive until the frame
    // behind it has been accepted.
    uint16_t tx = 7;
    EXPECT_EQ(quilink::DecodeUdpReply(Hex(GetParam().bytes), tx, out), GetParam().expected);
    EXPECT_EQ(tx, 7);
}
INSTANTIATE_TEST_SUITE_P(Bad, QuilinkRejectRequest, testing::ValuesIn(kBadRequests), CaseName);
INSTANTIATE_TEST_SUITE_P(Bad, QuilinkRejectReply, testing::ValuesIn(kBadReplies), CaseName);
INSTANTIATE_TEST_SUITE_P(Bad, QuilinkRejectUdpReply, testing::ValuesIn(kBadUdpReplies), CaseName);

TEST(QuilinkDecode, EveryTruncationIsTooShort) {
    auto full = Hex("A5 01 C8 00 00 00 00 00 00 92");
    // Lengths 0 to 9. Even a prefix with the right start byte must give TooShort, not BadCheck, so
    // a caller can tell an incomplete frame from a damaged one.
    for (std::size_t n = 0; n < full.size(); ++n) {
        Request out;
        EXPECT_EQ(quilink::DecodeRequest(std::span(full).first(n), out), DecodeStatus::TooShort) << n;
    }
}
