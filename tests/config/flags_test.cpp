// The flag rules: dashes, values, booleans, where parsing stops,
// usage with defaults, and the exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/flags.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Bound {
  std::string text = "def";
  bool flag = false;
  int64_t number = 5;
  FlagSet set{"prog"};
  Bound() {
    set.String("text", &text, "a text");
    set.Bool("flag", &flag, "a flag");
    set.Int("number", &number, "a number");
  }
};

TEST(FlagSetTest, DashesAndValueForms) {
  Bound b;
  auto out = b.set.Parse({"--text", "a", "-number=-3", "--flag"});
  ASSERT_FALSE(out.exit_code);
  EXPECT_EQ(b.text, "a");
  EXPECT_EQ(b.number, -3);
  EXPECT_TRUE(b.flag);
  EXPECT_TRUE(b.set.Passed("text") && b.set.Passed("number") && b.set.Passed("flag"));
}

TEST(FlagSetTest, ValueMayLookLikeAFlagOrBeEmpty) {
  Bound b;
  ASSERT_FALSE(b.set.Parse({"-text", "-flag"}).exit_code);
  EXPECT_EQ(b.text, "-flag");
  EXPECT_FALSE(b.flag);
  ASSERT_FALSE(b.set.Parse({"-text="}).exit_code);
  EXPECT_EQ(b.text, "");
  EXPECT_TRUE(b.set.Passed("text")) << "passed even though the value is empty";
}

TEST(FlagSetTest, BooleanValues) {
  Bound b;
  ASSERT_FALSE(b.set.Parse({"-flag=true", "-flag=F"}).exit_code);
  EXPECT_FALSE(b.flag);
  ASSERT_FALSE(b.set.Parse({"-flag=1"}).exit_code);
  EXPECT_TRUE(b.flag);
  // A boolean never takes the next argument: "false" is the first non-flag.
  auto out = b.set.Parse({"-flag", "false", "-number", "9"});
  EXPECT_TRUE(b.flag);
  EXPECT_EQ(b.number, 5);
  EXPECT_EQ(out.rest, (std::vector<std::string>{"false", "-number", "9"}));
}

TEST(FlagSetTest, StopsAtFirstNonFlagOrDoubleDash) {
  Bound b;
  auto out = b.set.Parse({"-text", "x", "file", "-number", "9"});
  EXPECT_EQ(b.number, 5);
  EXPECT_EQ(out.rest, (std::vector<std::string>{"file", "-number", "9"}));
  out = b.set.Parse({"--", "-number", "9"});
  EXPECT_EQ(b.number, 5);
  EXPECT_EQ(out.rest, (std::vector<std::string>{"-number", "9"}));
  out = b.set.Parse({"-", "-number", "9"});
  EXPECT_EQ(b.number, 5) << "a lone dash is not a flag";
  EXPECT_FALSE(b.set.Passed("number"));
}

struct BadCase {
  std::vector<std::string> args;
  std::string message;
};
class FlagErrorTest : public ::testing::TestWithParam<BadCase> {};
TEST_P(FlagErrorTest, ExitTwoWithMessageAndUsage) {
  Bound b;
  auto out = b.set.Parse(GetParam().args);
  ASSERT_EQ(out.exit_code, 2);
  EXPECT_THAT(out.output, StartsWith(GetParam().message + "\nUsage of prog:\n"));
}
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagErrorTest,
    ::testing::Values(BadCase{{"-nope"}, "flag provided but not defined: -nope"},
                      BadCase{{"--nope=1"}, "flag provided but not defined: -nope"},
                      BadCase{{"-text"}, "flag needs an argument: -text"},
                      BadCase{{"-number", "x1"}, "invalid value \"x1\" for flag -number: parse error"},
                      BadCase{{"-number=99999999999999999999"},
                              "invalid value \"99999999999999999999\" for flag -number: parse error"},
                      BadCase{{"-flag=maybe"}, "invalid boolean value \"maybe\" for -flag: parse error"},
                      BadCase{{"---x"}, "bad flag syntax: ---x"}, BadCase{{"-=x"}, "bad flag syntax: -=x"}));

TEST(FlagSetTest, HelpExitsZeroWithUsage) {
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    Bound b;
    auto out = b.set.Parse({h});
    EXPECT_EQ(out.exit_code, 0) << h;
    EXPECT_EQ(out.output, b.set.Usage());
  }
}

TEST(FlagSetTest, UsageListsFlagsByNameWithDefaults) {
  Bound b;
  EXPECT_EQ(b.set.Usage(),
            "Usage of prog:\n"
            "  -flag\n    \ta flag\n"
            "  -number int\n    \ta number (default 5)\n"
            "  -text string\n    \ta text (default \"def\")\n");
}

class LoadFlagsTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    for (const char* v : {"SERVER_BASE_URL", "CLIENT_NAME", "CLIENT_ID", "CLIENT_TOKEN", "DOWNLOAD_DIR",
                          "HEARTBEAT_INTERVAL_SECONDS", "LOOMCREST_WEBUI", "LOG_LEVEL", "LOOMCREST_WEBUI_PASSWORD"}) {
      env_.Unset(v);
    }
  }
};

TEST_F(LoadFlagsTest, UsageShowsDefaultsAfterFileAndEnvironmentButNeverTheToken) {
  loomcrest::testing::WriteFile(config_home_ / "loomcrest" / "client.json",
                                R"({"client_id": "file-id", "client_token": "s3cr3t-token"})");
  env_.Set("CLIENT_NAME", "Env Name");
  env_.Set("HEARTBEAT_INTERVAL_SECONDS", "45");
  env_.Set("LOOMCREST_WEBUI_PASSWORD", "pa55-word");
  LoadOutcome out = LoadArgs({"-h"});
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_THAT(out.output, StartsWith("Usage of loomcrest-gui:\n"));
  EXPECT_THAT(out.output, HasSubstr("  -name string\n    \tCLIENT_NAME (default \"Env Name\")\n"));
  EXPECT_THAT(out.output, HasSubstr("  -client-id string\n    \tCLIENT_ID (uuid) (default \"file-id\")\n"));
  EXPECT_THAT(out.output, HasSubstr("  -heartbeat-interval int\n    \tHEARTBEAT_INTERVAL_SECONDS (default 45)\n"));
  EXPECT_THAT(out.output, HasSubstr("  -webui\n    \tEnable local status Web UI (default true)\n"));
  EXPECT_THAT(out.output, HasSubstr("  -re-pair\n    \tStart pairing flow (discard stored client_id/token and "
                                    "register this device again)\n"));
  EXPECT_THAT(out.output, HasSubstr("  -token string\n    \tCLIENT_TOKEN (X-Client-Token)\n"));
  EXPECT_THAT(out.output, Not(HasSubstr("s3cr3t-token")));
  EXPECT_THAT(out.output, Not(HasSubstr("pa55-word")));

  LoadOutcome bad = LoadArgs({"-dir", "/x", "-bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.output, StartsWith("flag provided but not defined: -bogus\nUsage of loomcrest-gui:\n"));
  EXPECT_THAT(bad.output, Not(HasSubstr("s3cr3t-token")));
}

}  // namespace
}  // namespace loomcrest::config
