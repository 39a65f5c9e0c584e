/*
 * Pins down how a download instruction becomes a parsed job, by comparing parsed fields or the
 * exact error text. Single and Xdcc build complete baseline instructions in memory; a test then
 * changes a few fields and parses the result, so a failure points at that change. The larger tests
 * walk a table of rows, with SCOPED_TRACE naming the row in any failure. XDCC rules are checked
 * through BuildIRCXDCCPlan, through ParseDownloadInstruction, or through both, since the parser is
 * expected to hand on the plan's errors unchanged. Package numbers, output paths and IRC addresses
 * also have tests that call their helpers directly.
 */
#include "internal/download/instruction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace loomcrest::download {
namespace {

using core::json::Json;

// Stores its arguments untouched, so blanks and bad paths reach the parser just as the test wrote
// them. The IRC block stays unset.
api::DownloadInstruction Single(std::string url, std::string dir, std::string file) {
  api::DownloadInstruction in;
  in.Mode = "single";
  in.VideoURL = std::move(url);
  in.Output = api::InstructionOutput{std::move(dir), std::move(file), ""};
  return in;
}

// A complete XDCC job that parses as it stands. VideoURL, the output folder and the prerequisite
// channels are left unset, and other tests lean on that: a download path can stand in for the
// folder, and the join list starts with nothing but "#chan".
api::DownloadInstruction Xdcc() {
  api::DownloadInstruction in;
  in.Mode = "xdcc";
  in.Output = api::InstructionOutput{"", "show.mkv", ""};
  api::IRCXDCCInfo irc;
  irc.Host = "irc.example.net";
  irc.Port = 6697;
  irc.TLS = true;
  irc.Channel = "#chan";
  irc.Bot = "Bot|1";
  irc.Package = 12;
  in.IRC = irc;
  return in;
}

// Gives "" on success, so a single comparison with the expected text checks both the outcome and
// the message.
std::string ErrText(const core::Result<ParsedInstruction>& r) { return r ? std::string() : r.error().Message(); }

TEST(ParseDownloadInstruction, ModesAndRequiredFields) {
  struct Case {
    const char* name;
    std::string mode;
    bool with_output;
    std::string url;
    std::string want_err;  // empty: success
    // Compared only when parsing succeeds, so rows that expect an error leave it empty.
    std::string want_mode;
  };
  // Two rows fix the order of checks: "torrent" with an output fails on the mode, but without one
  // it fails on the missing file name, so the output is looked at before the mode is judged. Mode
  // names are trimmed but case-sensitive, and the message quotes the trimmed value: " torrent " is
  // reported as "torrent".
  const std::vector<Case> cases = {
      {"empty mode is single", "", true, "http://h/f", "", "single"},
      {"blank mode is single", "  \t", true, "http://h/f", "", "single"},
      {"single", " single ", true, "http://h/f", "", "single"},
      {"single without url", "single", true, "  ", "missing instruction.video_url", ""},
      {"capital mode", "XDCC", true, "", "unsupported instruction.mode: XDCC", ""},
      {"unknown mode", " torrent ", true, "x", "unsupported instruction.mode: torrent", ""},
      {"unknown mode without output", "torrent", false, "x", "missing output.filename_video", ""},
      {"no output", "single", false, "http://h/f", "missing output.filename_video", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::DownloadInstruction in = Single(c.url, "", "f.mkv");
    in.Mode = c.mode;
    if (!c.with_output) {
      // Removing the whole output block must give the same message as a missing video file name.
      in.Output.reset();
    }
    auto r = ParseDownloadInstruction(std::nullopt, in);
    EXPECT_EQ(ErrText(r), c.want_err);
    // Reading r is valid only on success. An unexpected success has already failed the comparison
    // above.
    if (r) {
      EXPECT_EQ(r->Mode, c.want_mode);
      EXPECT_FALSE(r->IRC.has_value());
    }
  }
}

TEST(ParseDownloadInstruction, TrimsAndCopiesFields) {
  // The newline at the end of the URL shows that trimming covers line breaks as well as blanks.
  api::DownloadInstruction in = Single(" http://h/f.mkv\n", " films ", " f.mkv ");
  in.Output->FilenameSubtitle = " f.srt ";
  in.DedupeKey = " key ";
  in.Provider = " prov ";
  in.CandidateID = " c1 ";
  in.WebsiteURL = " https://site/ ";
  in.ExpectedSize = 1234;
  in.Quality = api::QualityInfo{" 1080p ", " 720p "};
  // The download path has no effect here because the instruction names its own folder, "films".
  auto r = ParseDownloadInstruction(std::optional<std::string>("ignored"), in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->VideoURL, "http://h/f.mkv");
  EXPECT_EQ(r->Output.Dir, "films");
  EXPECT_EQ(r->Output.FilenameVideo, "f.mkv");
  EXPECT_EQ(r->Output.FilenameSubtitle, "f.srt");
  EXPECT_EQ(r->DedupeKey, "key");
  EXPECT_EQ(r->Provider, "prov");
  EXPECT_EQ(r->CandidateID, "c1");
  EXPECT_EQ(r->WebsiteURL, "https://site/");
  EXPECT_EQ(r->ExpectedSize, 1234);
  EXPECT_EQ(r->Quality.Selected, " 1080p ");  // copied, not trimmed
  EXPECT_EQ(r->Quality.Requested, " 720p ");
}

// The instruction's folder wins whenever something is left of it after trimming. With "  " as the
// folder and "shows" as the download path the result is "shows"; with "films" the download path is
// ignored. If both are blank or absent, the folder stays empty and that is not an error.
TEST(ParseDownloadInstruction, DownloadPathStandsInForEmptyDir) {
  struct Case {
    std::string dir;
    std::optional<std::string> download_path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", std::string(" shows/s01 "), "shows/s01"},
      {"  ", std::string("shows"), "shows"},
      {"films", std::string("shows/s01"), "films"},
      {"", std::nullopt, ""},
      {"", std::string("  "), ""},
  };
  for (const auto& c : cases) {
    // The "<null>" marker keeps the row without a download path distinct from one whose path is
    // blank.
    SCOPED_TRACE(c.dir + "|" + c.download_path.value_or("<null>"));
    auto r = ParseDownloadInstruction(c.download_path, Single("http://h/f", c.dir, "f.mkv"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Output.Dir, c.want);
  }
}

// Output naming that would leave the download folder is refused.
TEST(ParseDownloadInstruction, OutputPathConfinement) {
  struct Case {
    std::string dir;
    std::optional<std::string> download_path;
    std::string file;
    bool ok;
  };
  // The verdict falls on the joined path, not on its parts. "a" with "../x.mkv" cleans to "x.mkv"
  // and stays inside, while "sub" with "../../x.mkv" cleans to "../x.mkv" and leaves. A leading
  // slash does not swallow the ".." in "/../etc". Names such as ".", "/" and "b/.." are refused
  // even inside the folder, because no file name remains. For the reserved names only the ending
  // counts, so "x.part.mkv" passes.
  const std::vector<Case> cases = {
      {"a/b", std::nullopt, "x.mkv", true},
      {"/abs/dir", std::nullopt, "x.mkv", true},  // joins under the folder
      {"a/..", std::nullopt, "x.mkv", true},
      {"a", std::nullopt, "../x.mkv", true},  // still inside
      {"..", std::nullopt, "x.mkv", false},
      {"a/../..", std::nullopt, "x.mkv", false},
      {"/../etc", std::nullopt, "x.mkv", false},
      {"", std::string("../../outside"), "x.mkv", false},
      {"", std::nullopt, "../x.mkv", false},
      {"sub", std::nullopt, "../../x.mkv", false},
      {"", std::nullopt, "..", false},
      {"a", std::nullopt, ".", false},
      {"a", std::nullopt, "/", false},
      {"a", std::nullopt, "b/..", false},
      // names of the partial-file convention, in any letter case
      {"a", std::nullopt, "x.mkv.part", false},
      {"a", std::nullopt, "x.PART", false},
      {"a", std::nullopt, "x.part.meta.json", false},
      {"a", std::nullopt, "b/x.Part.Meta.Json", false},
      {"a", std::nullopt, "x.partial", true},
      {"a", std::nullopt, "x.part.mkv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + "|" + c.download_path.value_or("<null>") + "|" + c.file);
    auto r = ParseDownloadInstruction(c.download_path, Single("http://h/f", c.dir, c.file));
    if (c.ok) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "invalid output path");
      // The identity is checked apart from the text: a different error carrying the same words
      // would pass the line above but fail here.
      EXPECT_TRUE(core::Is(r.error(), ErrInvalidOutputPath));
    }
  }
  // Also for XDCC jobs, through the plan.
  auto in = Xdcc();
  // Joined with the baseline's file name this gives "../up/show.mkv", one level above the download
  // folder.
  in.Output->Dir = "../up";
  EXPECT_EQ(ErrText(ParseDownloadInstruction(std::nullopt, in)), "invalid output path");
}

TEST(BuildIRCXDCCPlan, ValidationOrderAndMessages) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the rows cannot capture anything; each one works
    // only on the instruction it is handed.
    void (*mutate)(api::DownloadInstruction&);
    std::string want_err;
  };
  // Every row starts from a fresh Xdcc() and changes only what its name says, so the other
  // requirements are still met when the expected message is produced.
  const std::vector<Case> cases = {
      {"not xdcc", [](api::DownloadInstruction& in) { in.Mode = "single"; }, "instruction.mode is not xdcc"},
      {"no irc", [](api::DownloadInstruction& in) { in.IRC.reset(); }, "missing instruction.irc"},
      {"no output", [](api::DownloadInstruction& in) { in.Output.reset(); }, "missing output.filename_video"},
      {"no channel", [](api::DownloadInstruction& in) { in.IRC->Channel = " "; }, "missing irc.channel"},
      {"no bot", [](api::DownloadInstruction& in) { in.IRC->Bot = ""; }, "missing irc.bot"},
      {"no package", [](api::DownloadInstruction& in) { in.IRC->Package = Json(); }, "missing irc.package"},
      {"host without port, network given",
       [](api::DownloadInstruction& in) {
         // The host is still set, so the network must not be used to fill the gap: its port 6667
         // is ignored and the missing port is reported.
         in.IRC->Port = 0;
         in.IRC->Network = "irc.other:6667";
       },
       "missing irc.port"},
      {"neither host nor network",
       [](api::DownloadInstruction& in) {
         // A host of blanks counts as absent; with the network empty too, there is nothing left to
         // connect to.
         in.IRC->Host = " ";
         in.IRC->Network = "";
       },
       "missing irc.host and no legacy network fallback"},
      {"network only",
       [](api::DownloadInstruction& in) {
         in.IRC->Host = "";
         in.IRC->Port = 0;
         // The text after the colon is no port number, yet the plan is expected to succeed: at
         // this stage it is enough that a network is given, and its address is not yet taken
         // apart.
         in.IRC->Network = "not even parsed here:x";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Xdcc();
    c.mutate(in);
    auto plan = BuildIRCXDCCPlan(std::nullopt, in);
    EXPECT_EQ(plan ? std::string() : plan.error().Message(), c.want_err);
    // That row sets the mode to "single", which ParseDownloadInstruction accepts as a direct
    // download. It would not go through the plan, so the plan's message cannot be expected from
    // it.
    if (c.want_err != "instruction.mode is not xdcc") {
      // ParseDownloadInstruction returns the plan's error unchanged.
      EXPECT_EQ(ErrText(ParseDownloadInstruction(std::nullopt, in)), c.want_err);
    }
  }
}

// Names that go into IRC lines: a line break or NUL would add a command of
// the service's choosing; white space or a comma would split the parameter.
TEST(BuildIRCXDCCPlan, RefusesIRCNamesThatBreakTheLine) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    void (*mutate)(api::DownloadInstruction&);
    std::string want_err;
  };
  // The rows with a NUL need the s suffix. Without it the string would be built from a C string
  // and end at the NUL, turning "#a\0b" into the acceptable name "#a", and the row would no longer
  // test anything.
  const std::vector<Case> cases = {
      {"channel with CR LF and a command",
       [](api::DownloadInstruction& in) { in.IRC->Channel = "#gamma\r\nPRIVMSG Victim :injected line"; },
       "invalid irc.channel"},
      {"channel with bare LF", [](api::DownloadInstruction& in) { in.IRC->Channel = "#a\nQUIT"; },
       "invalid irc.channel"},
      {"channel with bare CR", [](api::DownloadInstruction& in) { in.IRC->Channel = "#a\rQUIT"; },
       "invalid irc.channel"},
      {"channel with NUL", [](api::DownloadInstruction& in) { in.IRC->Channel = "#a\0b"s; }, "invalid irc.channel"},
      {"channel with blank", [](api::DownloadInstruction& in) { in.IRC->Channel = "#a b"; }, "invalid irc.channel"},
      {"channel with tab", [](api::DownloadInstruction& in) { in.IRC->Channel = "#a\tb"; }, "invalid irc.channel"},
      {"channel list", [](api::DownloadInstruction& in) { in.IRC->Channel = "#a,#b"; }, "invalid irc.channel"},
      {"bot with CR LF and a command",
       [](api::DownloadInstruction& in) { in.IRC->Bot = "XBot :XDCC SEND 5\r\nQUIT :smuggled"; }, "invalid irc.bot"},
      {"bot with NUL", [](api::DownloadInstruction& in) { in.IRC->Bot = "X\0Bot"s; }, "invalid irc.bot"},
      {"bot with blank", [](api::DownloadInstruction& in) { in.IRC->Bot = "XBot :hi"; }, "invalid irc.bot"},
      {"bot list", [](api::DownloadInstruction& in) { in.IRC->Bot = "XBot,Victim"; }, "invalid irc.bot"},
      {"pack with a command", [](api::DownloadInstruction& in) { in.IRC->Package = Json("5\r\nQUIT"); },
       "invalid irc.package"},
      {"pack with NUL", [](api::DownloadInstruction& in) { in.IRC->Package = Json("5\0"s); }, "invalid irc.package"},
      {"prerequisite with CR LF",
       [](api::DownloadInstruction& in) {
         // The first entry is valid, so the refusal shows that the check goes on past the start of
         // the list.
         in.IRC->PrerequisiteChannels = {"#ok", "#x\r\nPRIVMSG Victim :hi"};
       },
       "invalid irc.prerequisite_channels"},
      {"prerequisite with NUL", [](api::DownloadInstruction& in) { in.IRC->PrerequisiteChannels = {"#x\0"s}; },
       "invalid irc.prerequisite_channels"},
      {"prerequisite list", [](api::DownloadInstruction& in) { in.IRC->PrerequisiteChannels = {"#a,#b"}; },
       "invalid irc.prerequisite_channels"},
      // Line breaks at the ends are trimmed away before the check.
      {"surrounding line breaks",
       [](api::DownloadInstruction& in) {
         in.IRC->Channel = "\r\n#chan\r\n";
         in.IRC->Bot = "\nBot|1\r";
         in.IRC->Package = Json("\r\n12\n");
         // The second entry is empty once trimmed; it has to be passed over rather than refused as
         // an invalid name.
         in.IRC->PrerequisiteChannels = {"\n#pre\r\n", "\r\n"};
       },
       ""},
      {"ordinary names", [](api::DownloadInstruction& in) { in.IRC->Channel = "#[x]-y&z"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Xdcc();
    c.mutate(in);
    EXPECT_EQ(ErrText(ParseDownloadInstruction(std::nullopt, in)), c.want_err);
  }
}

TEST(ParseDownloadInstruction, XdccFields) {
  auto in = Xdcc();
  in.Mode = " xdcc ";
  // An XDCC job needs no video URL, unlike a single one, where a blank URL is an error.
  in.VideoURL = "";
  in.IRC->Host = " irc.example.net ";
  in.IRC->Bot = " Bot|1 ";
  in.IRC->Filename = "";
  auto r = ParseDownloadInstruction(std::optional<std::string>("dl"), in);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Mode, "xdcc");
  ASSERT_TRUE(r->IRC.has_value());
  EXPECT_EQ(r->IRC->Host, "irc.example.net");
  EXPECT_EQ(r->IRC->Port, 6697);
  EXPECT_TRUE(r->IRC->TLS);
  EXPECT_EQ(r->IRC->Bot, "Bot|1");
  EXPECT_EQ(r->IRC->Package, 12);
  EXPECT_EQ(r->IRC->Filename, "show.mkv");  // falls back to the video file name
  EXPECT_EQ(r->Output.Dir, "dl");
  // The job's own channel is part of the join list even when no prerequisites were given.
  EXPECT_EQ(r->IRC->PrerequisiteChannels, std::vector<std::string>{"#chan"});

  // With a file name of its own, the IRC block no longer falls back to the output's video name,
  // and the name is trimmed like the other fields.
  in.IRC->Filename = " offered.mkv ";
  r = ParseDownloadInstruction(std::nullopt, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IRC->Filename, "offered.mkv");
}

// The list holds the trimmed prerequisites in order, then the job's channel, without blanks or
// repeats. In the first row " #Alpha " becomes "#Alpha", "#alpha" is dropped as the same name in
// another case, "" is skipped and "#beta" is kept. "#BETA" is then already present, so it is not
// appended and the earlier spelling stays.
TEST(BuildIRCXDCCPlan, JoinList) {
  struct Case {
    std::vector<std::string> prereq;
    std::string channel;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{" #Alpha ", "#alpha", "", "#beta"}, "#BETA", {"#Alpha", "#beta"}},
      {{" #Alpha ", "#alpha", "", "#beta"}, "#gamma", {"#Alpha", "#beta", "#gamma"}},
      {{}, " #solo ", {"#solo"}},
      {{"  ", "#a"}, "#A", {"#a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    auto in = Xdcc();
    in.IRC->PrerequisiteChannels = c.prereq;
    in.IRC->Channel = c.channel;
    auto plan = BuildIRCXDCCPlan(std::nullopt, in);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->IRC.PrerequisiteChannels, c.want);
  }
}

TEST(ParseRequiredPackage, ValueKinds) {
  struct Case {
    const char* name;
    Json value;
    // Zero can stand for an error because no valid package number is zero.
    int64_t want;  // 0: error
    const char* want_err;
  };
  // Null and blank text count as missing; whatever else is not a positive whole number is invalid.
  // A JSON number 12.0 is accepted as 12, but the text "7.0" is not, since text must be a plain
  // integer with at most a plus sign. 1e30 and the twenty-digit text are both beyond the int64_t
  // range and must be refused, not wrapped or cut.
  const std::vector<Case> cases = {
      {"integer number", Json(12), 12, ""},
      {"float 12.0", Json(12.0), 12, ""},
      {"float 12.5", Json(12.5), 0, "invalid irc.package"},
      {"zero", Json(0), 0, "invalid irc.package"},
      {"negative", Json(-3), 0, "invalid irc.package"},
      {"huge float", Json(1e30), 0, "invalid irc.package"},
      {"true", Json(true), 0, "invalid irc.package"},
      {"object", Json::object(), 0, "invalid irc.package"},
      {"list", Json::array({1}), 0, "invalid irc.package"},
      {"null", Json(), 0, "missing irc.package"},
      {"empty text", Json(""), 0, "missing irc.package"},
      {"blank text", Json(" \t"), 0, "missing irc.package"},
      {"text with blanks", Json(" 7 "), 7, ""},
      {"plus sign", Json("+7"), 7, ""},
      {"hash", Json("#7"), 0, "invalid irc.package"},
      {"text zero", Json("0"), 0, "invalid irc.package"},
      {"text negative", Json("-2"), 0, "invalid irc.package"},
      {"text fraction", Json("7.0"), 0, "invalid irc.package"},
      {"text overflow", Json("99999999999999999999"), 0, "invalid irc.package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseRequiredPackage(c.value);
    if (c.want > 0) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_err);
    }
  }
  // The other argument types follow slightly different rules. DecimalNumber text is not trimmed,
  // so " 5" is invalid although the JSON text " 7 " gives 7. value_or(0) turns an unexpected error
  // into a plain mismatch.
  EXPECT_EQ(parseRequiredPackage(DecimalNumber{"5"}).value_or(0), 5);
  EXPECT_EQ(parseRequiredPackage(DecimalNumber{" 5"}).error().Message(), "invalid irc.package");
  EXPECT_EQ(parseRequiredPackage(DecimalNumber{"0"}).error().Message(), "invalid irc.package");
  EXPECT_EQ(parseRequiredPackage(int64_t{9}).value_or(0), 9);
  // For plain integers zero and negative values are reported as missing, whereas the same values
  // in JSON are invalid.
  EXPECT_EQ(parseRequiredPackage(int32_t{0}).error().Message(), "missing irc.package");
  EXPECT_EQ(parseRequiredPackage(int64_t{-1}).error().Message(), "missing irc.package");
}

// Blank folders vanish, "." and doubled slashes are removed, and "a/.." cancels out to leave just
// the file name. The subtitle name in the last line has no influence on the result.
TEST(RelativeOutputPath, JoinsAndCleans) {
  EXPECT_EQ(RelativeOutputPath({"a/./b/", "x.mkv", ""}), "a/b/x.mkv");
  EXPECT_EQ(RelativeOutputPath({"", " x.mkv ", ""}), "x.mkv");
  EXPECT_EQ(RelativeOutputPath({"  ", "x.mkv", ""}), "x.mkv");
  EXPECT_EQ(RelativeOutputPath({"a/..", "x.mkv", ""}), "x.mkv");
  EXPECT_EQ(RelativeOutputPath({"a//b", "x.mkv", "sub.srt"}), "a/b/x.mkv");
}

TEST(IRCAddress, ResolveAndParseNetwork) {
  struct Case {
    std::string host;
    int64_t port;
    bool tls;
    std::string network;
    std::string want_host;
    int64_t want_port;
    bool want_tls;
    std::string want_err;
  };
  // A given host is used with its own port and TLS flag, and the network is ignored. Otherwise the
  // network supplies all three: "ircs" means TLS and default port 6697, while "irc" or no scheme
  // means no TLS and 6667. The port alone never turns TLS on, as "[2001:db8::1]:6697" shows. An
  // IPv6 address without brackets is taken whole as the host. A colon with nothing after it is an
  // invalid port, not a request for the default.
  const std::vector<Case> cases = {
      {"irc.x", 6697, true, "ignored:1", "irc.x", 6697, true, ""},
      {"irc.x", 0, false, "chat:6660", "", 0, false, "missing irc.port"},
      {"", 0, false, "", "", 0, false, "missing irc.host and no legacy network fallback"},
      {"", 0, false, "ircs://chat:7000/", "chat", 7000, true, ""},
      {"", 0, false, "IRC://chat", "chat", 6667, false, ""},
      {"", 0, false, "ircs://chat", "chat", 6697, true, ""},
      {"", 0, false, "chat:6660", "chat", 6660, false, ""},
      {"", 0, false, "[2001:db8::1]:6697", "2001:db8::1", 6697, false, ""},
      {"", 0, false, "2001:db8::1", "2001:db8::1", 6667, false, ""},  // does not split
      {"", 0, false, "chat:abc", "", 0, false, "invalid_port"},
      {"", 0, false, "irc://chat:", "", 0, false, "invalid_port"},
      {"", 0, false, "chat:+70000", "chat", 70000, false, ""},  // range not limited
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + "|" + c.network);
    auto r = resolveIRCAddress(c.host, c.port, c.tls, c.network);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->Host, c.want_host);
      EXPECT_EQ(r->Port, c.want_port);
      EXPECT_EQ(r->TLS, c.want_tls);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_err);
    }
  }
  // Called directly, the parser has its own message for blank input; resolveIRCAddress reports an
  // empty network as a missing host instead.
  EXPECT_EQ(parseNetwork("  ").error().Message(), "empty_network");
}

TEST(ParseDownloadInstruction, Sha256Values) {
  const std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  const std::string lower = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    const char* name;
    Json value;
    // Always in lower case, whatever case the instruction used; empty when no checksum was given.
    std::string want_sha;  // when valid
    bool valid;
  };
  // A checksum is 64 hex digits after trimming. The "not hex" and "inner blank" rows swap one
  // digit for another character, so their length is still right (32 + 1 + 31 = 64) and only the
  // digit check can refuse them. Null and blank text mean no checksum, while a number or an object
  // is an error.
  const std::vector<Case> cases = {
      {"absent", Json(), "", true},
      {"blank", Json("  "), "", true},
      {"lower case", Json(lower), lower, true},
      {"upper case, blanks around", Json(" " + upper + "\n"), lower, true},
      {"63 digits", Json(lower.substr(1)), "", false},
      {"65 digits", Json(lower + "0"), "", false},
      {"not hex", Json("g" + lower.substr(1)), "", false},
      {"inner blank", Json(lower.substr(0, 32) + " " + lower.substr(33)), "", false},
      {"prefixed", Json("sha256:" + lower), "", false},
      {"number", Json(12), "", false},
      {"object", Json::object(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop takes a copy because the elements of an initializer list are const and the checksum
    // is set on each one. Both kinds of job must treat the field alike.
    for (api::DownloadInstruction in : {Single("http://h/f", "", "f.mkv"), Xdcc()}) {
      in.Sha256 = c.value;
      auto r = ParseDownloadInstruction(std::nullopt, in);
      if (c.valid) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->Sha256, c.want_sha);
      } else {
        EXPECT_EQ(ErrText(r), "invalid instruction.sha256");
      }
    }
  }
  // A rejected mode is reported before the checksum.
  api::DownloadInstruction in = Single("http://h/f", "", "f.mkv");
  in.Mode = "torrent";
  // Both the mode and the checksum are bad here, so the message tells which is looked at first.
  in.Sha256 = Json("x");
  EXPECT_EQ(ErrText(ParseDownloadInstruction(std::nullopt, in)), "unsupported instruction.mode: torrent");
}

TEST(BuildIRCXDCCPlan, VerifyCRC32Values) {
  struct Case {
    const char* name;
    Json value;
    bool want;
    std::string want_err;
  };
  // Only a JSON boolean is accepted, and an absent value means false. The text "true" and the
  // number 1 are refused rather than converted, so a wrongly typed flag does not silently switch
  // the check on or off.
  const std::vector<Case> cases = {
      {"absent", Json(), false, ""},
      {"true", Json(true), true, ""},
      {"false", Json(false), false, ""},
      {"text", Json("true"), false, "invalid irc.verify_crc32"},
      {"number", Json(1), false, "invalid irc.verify_crc32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::DownloadInstruction in = Xdcc();
    in.IRC->VerifyCRC32 = c.value;
    auto r = ParseDownloadInstruction(std::nullopt, in);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->IRC->VerifyCRC32, c.want);
    } else {
      EXPECT_EQ(ErrText(r), c.want_err);
    }
  }
}

}  // namespace
}  // namespace loomcrest::download
