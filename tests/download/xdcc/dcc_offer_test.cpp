/*
 * Checks the text and byte formats around a DCC transfer against exact results: offers, addresses
 * and ACCEPT replies are parsed, RESUME requests and four-byte acknowledgements are built. The
 * parse tables share one pattern: an empty err means the parsed fields are compared, otherwise the
 * error text must match exactly and the fields are ignored. No socket or clock is involved. The
 * resume test takes its offers from the offer parser, so it also depends on the parser remembering
 * whether the name was quoted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/download/xdcc/dcc.h"
#include "internal/download/xdcc/dcc_offer.h"

namespace loomcrest::download {
namespace {

// Puts msg between the two \x01 bytes that the parsers require. Rows that test a missing delimiter
// spell out the raw line instead.
std::string Ctcp(const std::string& msg) { return ":Bot!b@h PRIVMSG me :\x01" + msg + "\x01"; }

// Rows that expect an error leave port and size at 0, since the test returns before comparing
// them.
struct OfferCase {
  const char* name;
  std::string line;
  std::string err;  // expected error text; empty for success
  std::string filename;
  std::string ip;
  int64_t port = 0;
  int64_t size = 0;
};

class ParseDCCSendLineTest : public ::testing::TestWithParam<OfferCase> {};

TEST_P(ParseDCCSendLineTest, Parses) {
  const auto& c = GetParam();
  auto got = parseDCCSendLine(c.line);
  if (!c.err.empty()) {
    ASSERT_FALSE(got.has_value()) << "parsed " << got->Filename;
    EXPECT_EQ(got.error().Message(), c.err);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->Filename, c.filename);
  EXPECT_EQ(got->IPText(), c.ip);
  EXPECT_EQ(got->Port, c.port);
  EXPECT_EQ(got->Size, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, ParseDCCSendLineTest,
    ::testing::Values(
        OfferCase{"QuotedNameNumericIP", Ctcp("DCC SEND \"my file.mkv\" 3232235777 5000 1048576"), "", "my file.mkv",
                  "192.168.1.1", 5000, 1048576},
        OfferCase{"DottedIP", Ctcp("DCC SEND \"my file.mkv\" 192.168.1.1 5000 1048576"), "", "my file.mkv",
                  "192.168.1.1", 5000, 1048576},
        OfferCase{"PlainNameAsBotsSendIt", Ctcp("DCC SEND Show_S01E01.mkv 2130706433 40000 123"), "", "Show_S01E01.mkv",
                  "127.0.0.1", 40000, 123},
        OfferCase{"SizeNotANumber", Ctcp("DCC SEND a.mkv 1.2.3.4 5 x"), "", "a.mkv", "1.2.3.4", 5, 0},
        OfferCase{"SizeAbove64Bits", Ctcp("DCC SEND a.mkv 1.2.3.4 5 99999999999999999999"), "", "a.mkv", "1.2.3.4", 5,
                  0},
        OfferCase{"SizeAbove32Bits", Ctcp("DCC SEND a.mkv 1.2.3.4 5 5368709120"), "", "a.mkv", "1.2.3.4", 5,
                  5368709120},
        OfferCase{"NegativeSizeIsMalformed", Ctcp("DCC SEND a.mkv 1.2.3.4 5 -10"), "bad_size", "", ""},
        OfferCase{"ExtraTokenIgnored", Ctcp("DCC SEND a.mkv 1.2.3.4 5 10 77"), "", "a.mkv", "1.2.3.4", 5, 10},
        OfferCase{"BlanksAroundMessage", Ctcp("  DCC SEND a.mkv  1.2.3.4\t 5   10  "), "", "a.mkv", "1.2.3.4", 5, 10},
        OfferCase{"SignedPortAccepted", Ctcp("DCC SEND a.mkv 1.2.3.4 +5 10"), "", "a.mkv", "1.2.3.4", 5, 10},
        OfferCase{"ZeroAddress", Ctcp("DCC SEND a.mkv 0 5 10"), "", "a.mkv", "0.0.0.0", 5, 10},
        OfferCase{"MappedIPv6", Ctcp("DCC SEND a.mkv ::ffff:10.0.0.2 5 10"), "", "a.mkv", "10.0.0.2", 5, 10},
        OfferCase{"UnmappedIPv6WithThreeDotsGivesNoAddress", Ctcp("DCC SEND a.mkv 64:ff9b::1.2.3.4 5 10"), "", "a.mkv",
                  "", 5, 10},
        OfferCase{"DccSendAlone", Ctcp("DCC SEND"), "dcc_send_empty", "", ""},
        OfferCase{"NameWithoutFields", Ctcp("DCC SEND file.mkv"), "bad_dcc", "", ""},
        OfferCase{"TwoFieldsOnly", Ctcp("DCC SEND file.mkv 1 2"), "bad_fields", "", ""},
        OfferCase{"QuotedNameTwoFields", Ctcp("DCC SEND \"a b\" 1 2"), "bad_fields", "", ""},
        OfferCase{"OpenQuote", Ctcp("DCC SEND \"my file.mkv 1 2 3"), "bad_quote", "", ""},
        OfferCase{"LowerCase", Ctcp("dcc send a.mkv 1 2 3"), "not_dcc_send", "", ""},
        OfferCase{"OtherCtcp", Ctcp("VERSION"), "not_dcc_send", "", ""},
        OfferCase{"SingleDelimiter",
                  ":Bot PRIVMSG me :\x01"
                  "DCC SEND a.mkv 1 2 3",
                  "no_ctcp", "", ""},
        OfferCase{"NoDelimiter", ":Bot PRIVMSG me :DCC SEND a.mkv 1 2 3", "no_ctcp", "", ""},
        OfferCase{"AddressAbove32Bits", Ctcp("DCC SEND a.mkv 4294967296 5 10"),
                  "strconv.ParseUint: parsing \"4294967296\": value out of range", "", ""},
        OfferCase{"AddressTwoDots", Ctcp("DCC SEND a.mkv 1.2.3 5 10"),
                  "strconv.ParseUint: parsing \"1.2.3\": invalid syntax", "", ""},
        OfferCase{"AddressBadDotted", Ctcp("DCC SEND a.mkv 1.2.3.256 5 10"), "bad_ip", "", ""},
        OfferCase{"AddressSigned", Ctcp("DCC SEND a.mkv -1 5 10"), "strconv.ParseUint: parsing \"-1\": invalid syntax",
                  "", ""},
        OfferCase{"PortNotANumber", Ctcp("DCC SEND a.mkv 1.2.3.4 p 10"), "strconv.Atoi: parsing \"p\": invalid syntax",
                  "", ""}),
    [](const ::testing::TestParamInfo<OfferCase>& info) { return std::string(info.param.name); });

TEST(ParseDCCIPTest, AddressForms) {
  struct Case {
    std::string in;
    std::vector<uint8_t> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"3232235777", {192, 168, 1, 1}, ""},
      {" 192.168.1.1 ", {192, 168, 1, 1}, ""},
      {"4294967295", {255, 255, 255, 255}, ""},
      {"0", {0, 0, 0, 0}, ""},
      {"", {}, "empty_ip"},
      {"   ", {}, "empty_ip"},
      {"01.2.3.4", {}, "bad_ip"},
      {"a.b.c.d", {}, "bad_ip"},
      {"4294967296", {}, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"12ab", {}, "strconv.ParseUint: parsing \"12ab\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = parseDCCIP(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

// The acknowledgement carries the low 32 bits of the total, highest byte first. 70000 is
// 0x00011170, hence 0, 1, 0x11, 0x70. Past 4 GiB the value wraps: 2^32 + 5 is sent as 5, so large
// files rely on the total being cut, not clamped or refused.
TEST(DCCAckTest, RunningTotalBigEndianModulo32Bits) {
  struct Case {
    int64_t total;
    std::array<unsigned char, 4> want;
  };
  const std::vector<Case> cases = {
      {32768, {0, 0, 0x80, 0}},
      {70000, {0, 1, 0x11, 0x70}},
      {(int64_t{1} << 32) - 1, {0xff, 0xff, 0xff, 0xff}},
      {(int64_t{1} << 32) + 5, {0, 0, 0, 5}},
      {(int64_t{5} << 32) + 0x01020304, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dccAck(c.total), c.want) << c.total;
  }
}

// The fields are taken from the end, so an unquoted name may contain blanks: "my file.mkv 5000
// 40000" still yields port 5000 and position 40000. With just two fields no name is left, which is
// bad_fields; a negative position or a port that is no number is bad_accept.
TEST(DCCAcceptTest, PortAndPositionAreTheLastTwoFields) {
  struct Case {
    std::string line;
    std::string err;  // empty: parses
    std::string filename;
    int64_t port = 0;
    int64_t position = 0;
  };
  const std::vector<Case> cases = {
      {Ctcp("DCC ACCEPT file.mkv 5000 40000"), "", "file.mkv", 5000, 40000},
      {Ctcp("DCC ACCEPT \"my file.mkv\" 5000 40000"), "", "my file.mkv", 5000, 40000},
      {Ctcp("DCC ACCEPT my file.mkv 5000 40000"), "", "my file.mkv", 5000, 40000},
      {Ctcp("DCC ACCEPT file.mkv 5000 5368709120"), "", "file.mkv", 5000, 5368709120},
      {Ctcp("DCC ACCEPT 5000 40000"), "bad_fields", "", 0, 0},
      {Ctcp("DCC ACCEPT file.mkv 5000 -1"), "bad_accept", "", 0, 0},
      {Ctcp("DCC ACCEPT file.mkv x 40000"), "bad_accept", "", 0, 0},
      {Ctcp("DCC SEND file.mkv 1 5000 40000"), "not_dcc_accept", "", 0, 0},
      {"DCC ACCEPT file.mkv 5000 40000", "no_ctcp", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseDCCAcceptLine(c.line);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Filename, c.filename);
    EXPECT_EQ(got->Port, c.port);
    EXPECT_EQ(got->Position, c.position);
  }
}

TEST(DCCResumeTest, NameKeepsTheFormOfTheOffer) {
  auto quoted = parseDCCSendLine(Ctcp("DCC SEND \"my file.mkv\" 2130706433 5000 100000"));
  auto plain = parseDCCSendLine(Ctcp("DCC SEND file.mkv 2130706433 5001 100000"));
  ASSERT_TRUE(quoted.has_value() && plain.has_value());
  // The literal is split after \x01 because a C++ hex escape takes every hex digit that follows,
  // and the D and C of DCC are hex digits too.
  EXPECT_EQ(dccResumeMessage(*quoted, 40000),
            "\x01"
            "DCC RESUME \"my file.mkv\" 5000 40000\x01");
  // 2^33 is 8589934592. The position is written out in full as decimal text, unlike the
  // acknowledgement, which keeps only 32 bits.
  EXPECT_EQ(dccResumeMessage(*plain, int64_t{1} << 33),
            "\x01"
            "DCC RESUME file.mkv 5001 8589934592\x01");
}

}  // namespace
}  // namespace loomcrest::download
