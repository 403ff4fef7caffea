/*
 * Checks how timesource configuration lines are parsed into TimesourceEntry records, rendered back
 * as canonical text by FormatTimesource, and matched against each other for duplicates.
 * ParseTimesource fills the entry in place; with a third argument of true it never calls the key
 * lookup, and with false it asks the lookup installed by SetTimesourceKeyLookup. The fixture
 * resets the shared parms.enableIPv6 flag and the key lookup around every test, because both are
 * globals that later tests would otherwise inherit. The last test installs the loader hooks and
 * checks that key checks then go to the global key ring.
 */
#include "timecheck/timesource.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "config/conf_load.h"
#include "config/parms.h"
#include "security/key_ring.h"
#include "timecheck/timecheck.h"
#include "log_capture.h"

namespace {

class TimesourceTest : public ::testing::Test {
 protected:
  // IPv6 is off by default, so "::1" lines fail unless a test turns it on. An empty lookup makes
  // every key count as absent.
  void SetUp() override {
    parms.enableIPv6 = false;
    SetTimesourceKeyLookup({});
  }
  // Repeats SetUp's reset because ResolvesAddressesAndFamilies sets enableIPv6 to true and
  // KeyChecksAskTheKeyRing installs a capturing lambda.
  void TearDown() override {
    parms.enableIPv6 = false;
    SetTimesourceKeyLookup({});
  }
};

// Protocol 255 means no protocol was parsed, 254 an unknown word, and 17 (ptp) a known word that
// is still rejected. Out-of-range values are clamped, not refused: samples 0 becomes 1, 99 becomes
// 32, delay 3 becomes 16, delay 5000 becomes 1024. reps/count and wait/pause are accepted in place
// of samples and delay. Defaults of 1 sample and 256 ms are left out of the canonical text, while
// HyperV defaults to 25 samples and prints them.
TEST_F(TimesourceTest, ParsesLines) {
  const struct {
    const char* line;
    bool valid;
    const char* error;
    uint8_t protocol;
    uint16_t port;
    uint8_t samples;
    int32_t delayMs;
    bool disabled;
    const char* comment;
    const char* text;  // FormatTimesource when valid
  } cases[] = {
      {"timesource 10.0.0.1 proto ntp", true, "", 1, 123, 1, 256, false, "",
       "timesource 10.0.0.1 proto NTP"},
      {"server 10.0.0.1 protocol QV2", true, "", 0, 9909, 1, 256, false, "",
       "timesource 10.0.0.1 proto QV2-UDP"},
      {"TIMESOURCE 10.0.0.1 PROTO sntp port 9999", true, "", 1, 9999, 1, 256, false, "",
       "timesource 10.0.0.1 proto NTP port 9999"},
      {"timesource 127.0.0.1 proto qv2-tcp port 9000 samples 4 delay 100", true, "", 7, 9000, 4,
       100, false, "", "timesource 127.0.0.1 proto QV2-TCP port 9000 samples 4 delay 100"},
      {"timesource IPv4 10.0.0.2 proto ntp", true, "", 1, 123, 1, 256, false, "",
       "timesource IPv4 10.0.0.2 proto NTP"},
      {"timesource disabled 10.0.0.1 proto ntp", true, "", 1, 123, 1, 256, true, "",
       "disabled timesource 10.0.0.1 proto NTP"},
      {"timesource hyperv proto hyperv", true, "", 20, 0, 25, 256, false, "",
       "timesource hyperv proto HyperV samples 25"},
      {"timesource hyperv proto ntp", false, "Server name not specified", 255, 0, 1, 256, false,
       "", nullptr},
      {"timesource localhost proto hyper-v", true, "", 20, 0, 25, 256, false, "",
       "timesource localhost proto HyperV samples 25"},
      {"timesource localhost proto hyperv samples 1", true, "", 20, 0, 1, 256, false, "",
       "timesource localhost proto HyperV"},
      {"timesource 10.0.0.1 proto ntp samples 0", true, "", 1, 123, 1, 256, false, "", nullptr},
      {"timesource 10.0.0.1 proto ntp samples 99 delay 3", true, "", 1, 123, 32, 16, false, "",
       "timesource 10.0.0.1 proto NTP samples 32 delay 16"},
      {"timesource 10.0.0.1 proto ntp reps 2 wait 5000", true, "", 1, 123, 2, 1024, false, "",
       nullptr},
      {"timesource 10.0.0.1 proto ntp count 3 pause 15", true, "", 1, 123, 3, 16, false, "",
       nullptr},
      {"timesource 10.0.0.1 proto ntp comment \"main  office\tclock\" samples 2", true, "", 1, 123,
       2, 256, false, "main office clock",
       "timesource 10.0.0.1 proto NTP samples 2 delay 256 comment \"main office clock\""},
      {"timesource 10.0.0.1 proto ntp comment \"one\"", true, "", 1, 123, 1, 256, false, "one",
       nullptr},
      {"timesource 10.0.0.1 proto ntp comment rest of line", true, "", 1, 123, 1, 256, false,
       "rest of line", nullptr},
      {"timesource 10.0.0.1 proto ntp comment", true, "", 1, 123, 1, 256, false, "", nullptr},
      {"timesource dhcp proto ntp", true, "", 1, 123, 1, 256, false, "",
       "timesource dhcp proto NTP"},
      // Errors: the first one wins.
      {"timesource 10.0.0.1", false, "Protocol name not specified", 255, 0, 1, 256, false, "",
       nullptr},
      {"timesource 10.0.0.1 proto ptp", false, "Unknown protocol \"ptp\" specified", 17, 0, 1,
       256, false, "", nullptr},
      {"timesource 10.0.0.1 proto banana", false, "Unknown protocol \"banana\" specified", 254,
       0, 1, 256, false, "", nullptr},
      {"timesource", false, "Keyword \"timesource\" not followed by a server name or IP", 255, 0,
       1, 256, false, "", nullptr},
      {"timesource disabled", false, "No timesource following keyword \"disabled\"", 255, 0, 1,
       256, true, "", nullptr},
      {"timesource ipv4", false, "No timesource following keyword IPv4", 255, 0, 1, 256, false,
       "", nullptr},
      {"timesource IPV6", false, "No timesource following keyword IPv6", 255, 0, 1, 256, false,
       "", nullptr},
      {"timesource 10.0.0.1 proto", false, "Keyword \"protocol\" not followed by a protocol name",
       255, 0, 1, 256, false, "", nullptr},
      {"timesource 10.0.0.1 proto ntp key", false,
       "The word \"key\" must be followed by a key number", 1, 0, 1, 256, false, "", nullptr},
      {"timesource 10.0.0.1 proto ntp key 70000", false, "Key 70000 not understood", 1, 0, 1,
       256, false, "", nullptr},
      {"timesource 10.0.0.1 proto ntp key zero", false, "Key zero not understood", 1, 0, 1, 256,
       false, "", nullptr},
      {"timesource 10.0.0.1 proto ntp samples", false,
       "The word \"samples\" must be followed by the number of samples desired", 1, 0, 1, 256,
       false, "", nullptr},
      {"timesource 10.0.0.1 proto ntp delay", false,
       "The word \"delay\" must be followed by the number of milliseconds to pause between "
       "samples",
       1, 0, 1, 256, false, "", nullptr},
      {"timesource 10.0.0.1 proto ntp bogus 1", false, "Unknown keyword \"bogus\" found in string",
       1, 0, 1, 256, false, "", nullptr},
      {"proto ntp", false, "Server name not specified", 1, 123, 1, 256, false, "", nullptr},
      {"", false, "Server name not specified", 255, 0, 1, 256, false, "", nullptr},
      {"timesource ::1 proto ntp", false, "IPv6 timesource found but IPv6 disabled", 255, 0, 1,
       256, false, "", nullptr},
  };
  for (const auto& c : cases) {
    // Tags any failure with the input line, since every case shares one loop.
    SCOPED_TRACE(c.line);
    TimesourceEntry e;
    EXPECT_EQ(ParseTimesource(e, c.line, true), c.valid);
    EXPECT_EQ(e.valid, c.valid);
    EXPECT_EQ(e.errorText, c.error);
    // Any parse failure uses the same kInvalidParameter code, and the message text is what tells
    // failures apart.
    EXPECT_EQ(e.errorCode, c.valid ? 0 : rc::kInvalidParameter);
    EXPECT_EQ(e.protocol, c.protocol);
    // Port is only compared for valid lines; failing cases stop parsing at different points, so
    // the port they hold is not asserted.
    if (c.valid) {
      EXPECT_EQ(e.port, c.port);
    }
    EXPECT_EQ(e.samples, c.samples);
    EXPECT_EQ(e.delayMs, c.delayMs);
    EXPECT_EQ(e.disabled, c.disabled);
    EXPECT_EQ(e.comment, c.comment);
    // A null text skips the format check, both for invalid lines and for lines whose rendering is
    // not pinned down.
    if (c.text != nullptr) {
      EXPECT_EQ(FormatTimesource(e), c.text);
    }
  }
}

TEST_F(TimesourceTest, ResolvesAddressesAndFamilies) {
  TimesourceEntry e;
  // One entry is reused across parses, so each ParseTimesource call must overwrite the earlier
  // address, family and server name.
  ASSERT_TRUE(ParseTimesource(e, "timesource localhost proto ntp", true));
  EXPECT_EQ(e.serverName, "localhost");
  EXPECT_EQ(e.address, "127.0.0.1");
  EXPECT_EQ(e.family, AF_INET);

  ASSERT_TRUE(ParseTimesource(e, "timesource dhcp proto qv2", true));
  EXPECT_EQ(e.address, "255.255.255.255");
  EXPECT_EQ(e.family, AF_INET);

  // TearDown restores this flag, so later tests still see IPv6 disabled.
  parms.enableIPv6 = true;
  ASSERT_TRUE(ParseTimesource(e, "timesource IPv6 ::1 proto ntp", true));
  EXPECT_EQ(e.family, AF_INET6);
  EXPECT_EQ(e.address, "::1");
  EXPECT_EQ(FormatTimesource(e), "timesource IPv6 ::1 proto NTP");

  // A name that does not resolve leaves no server name behind.
  EXPECT_FALSE(ParseTimesource(e, "timesource no-such-host.invalid proto ntp", true));
  // The .invalid domain never resolves, so the name is dropped and the error is the same as for a
  // line with no name.
  EXPECT_EQ(e.serverName, "");
  EXPECT_EQ(e.errorText, "Server name not specified");
}

// The lookup reports found, trusted and key type for the requested id. Types 2 and 4 pass when
// trusted, and type 5 is refused even when trusted. An untrusted key reports "not trusted" for
// type 1 but "not suitable" for type 0. Every failure uses rc::kAuthKeyNotTrusted except a missing
// key.
TEST_F(TimesourceTest, KeyChecksAskTheKeyRing) {
  const char* line = "timesource 127.0.0.1 proto qv2-tcp port 9000 samples 4 delay 100 key 7";
  const struct {
    bool found, trusted;
    int32_t type;
    ResultCode code;
    const char* error;
  } cases[] = {
      {true, true, 2, 0, ""},
      {true, true, 4, 0, ""},
      {false, false, 0, rc::kAuthKeyNotFound, "Key 7 is not in the keyring"},
      {true, false, 1, rc::kAuthKeyNotTrusted, "Key 7 is in the keyring, but not trusted"},
      {true, true, 5, rc::kAuthKeyNotTrusted,
       "Key 7 is in the keyring, but not suitable for NTP or QV2"},
      {true, false, 0, rc::kAuthKeyNotTrusted,
       "Key 7 is in the keyring, but not suitable for NTP or QV2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    uint32_t asked = 0;
    // Captures asked by reference, so the test can see which key id the parser asked about.
    SetTimesourceKeyLookup([&](uint32_t id) {
      asked = id;
      return TimesourceKeyInfo{c.found, c.trusted, c.type};
    });
    TimesourceEntry e;
    EXPECT_EQ(ParseTimesource(e, line, false), c.code == 0);
    EXPECT_EQ(asked, 7u);
    EXPECT_EQ(e.errorCode, c.code);
    EXPECT_EQ(e.errorText, c.error);
    EXPECT_EQ(e.keyId, 7u);
    // authType and port keep the same values whatever the lookup returns, even when the key check
    // fails.
    EXPECT_EQ(e.authType, 2);
    EXPECT_EQ(e.port, 9000);
    if (c.code == 0) {
      EXPECT_EQ(FormatTimesource(e),
                "timesource 127.0.0.1 proto QV2-TCP port 9000 samples 4 delay 100 key 7");
    }
    // The configuration loader does not ask.
    asked = 0;
    // With the loader flag every case parses, including those whose key the lookup would reject,
    // and the lookup is never called.
    EXPECT_TRUE(ParseTimesource(e, line, true));
    EXPECT_EQ(asked, 0u);
  }
  // Without a key ring every key is absent.
  SetTimesourceKeyLookup({});
  TimesourceEntry e;
  // Key numbers follow C prefixes: 0x10 is read as 16 and 010 as octal 8, and the message shows
  // the decimal value.
  EXPECT_FALSE(ParseTimesource(e, "timesource 10.0.0.1 proto ntp key 0x10", false));
  EXPECT_EQ(e.errorText, "Key 16 is not in the keyring");
  EXPECT_FALSE(ParseTimesource(e, "timesource 10.0.0.1 proto ntp key 010", false));
  EXPECT_EQ(e.errorText, "Key 8 is not in the keyring");
}

TEST_F(TimesourceTest, TablesOfPortsAndWords) {
  const struct {
    uint8_t protocol;
    uint16_t port;
  } ports[] = {{0, 9909}, {1, 123}, {2, 0}, {7, 9909}, {17, 319}, {18, 320}, {19, 0}, {20, 0},
               {253, 0}, {255, 0}};
  for (const auto& p : ports) EXPECT_EQ(DefaultPort(p.protocol), p.port) << int(p.protocol);

  const struct {
    const char* word;
    uint8_t protocol;
  } words[] = {{"qv2", 0},      {"QV2-UDP", 0},   {"qv2-tcp", 7},  {"ntp", 1},  {"NTP-udp", 1},
               {"sntp", 1},     {"hyperv", 20},   {"Hyper-V", 20}, {"ptp", 17}, {"ptpv2", 17},
               {"multiple", 253}, {"MIXED", 253}, {"any", 255},    {"udp", 254}, {"", 254}};
  // Words are matched without regard to case and accept several spellings. Both "udp" and the
  // empty string fall to 254, while "any" gives 255.
  for (const auto& w : words) EXPECT_EQ(ProtocolFromWord(w.word), w.protocol) << w.word;

  EXPECT_STREQ(ProtocolDisplayName(255), "any");
  // The second argument switches the name shown for 255 from "any" to "Mixed". Codes 17 and 18
  // both display as PTP.
  EXPECT_STREQ(ProtocolDisplayName(255, true), "Mixed");
  EXPECT_STREQ(ProtocolDisplayName(18), "PTP");
  EXPECT_STREQ(ProtocolDisplayName(254), "");
}

// Two entries count as duplicates when server name (case-sensitive), protocol and disabled flag
// all match. Port, samples and key are ignored.
TEST_F(TimesourceTest, CandidateListSkipsDuplicates) {
  LogCapture log;
  const struct {
    const char* line;
    bool added;
  } lines[] = {
      {"timesource 10.0.0.1 proto ntp", true},
      {"timesource 10.0.0.1 proto ntp port 9999 samples 3", false},  // differs only in port
      {"timesource 10.0.0.1 proto qv2", true},                       // other protocol
      {"timesource disabled 10.0.0.1 proto ntp", true},              // other disabled flag
      {"timesource localhost proto ntp", true},
      {"timesource LOCALHOST proto ntp", true},  // names compare with case
      {"timesource localhost proto ntp key 5", false},
  };
  CandidateList list;
  size_t expected = 0;
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line);
    TimesourceEntry e;
    // The return value is ignored because every line here is valid.
    ParseTimesource(e, l.line, true);
    // Clearing the log first means Has only sees the message from this add.
    log.Clear();
    AddSampleControlToList(e, list);
    expected += l.added ? 1 : 0;
    EXPECT_EQ(list.size(), expected);
    EXPECT_TRUE(log.Has((l.added ? "Adding candidate " : "Skipping duplicate ") +
                        FormatTimesource(e)))
        << log.Text();
  }
  // The first entry is kept, so the later duplicate's port 9999 does not replace 123.
  EXPECT_EQ(list[0].port, 123);
}

TEST_F(TimesourceTest, LoaderHookTellsActiveLines) {
  // The hooks are global and stay installed after this test. The key ring and the lookup are reset
  // at the end.
  TimecheckInstallHooks();
  // The same call plugs in clock correction; no check runs here, and none may touch the
  // machine's clock later.
  SetCorrectTimeHook({});
  auto& active = TheConfLoadHooks().timesourceIsActive;
  ASSERT_TRUE(active);
  EXPECT_TRUE(active("timesource 10.0.0.1 proto ntp"));
  // The active check parses in loader mode, so key 9 is accepted without asking the key ring.
  EXPECT_TRUE(active("timesource 10.0.0.1 proto ntp key 9"));  // keys are not checked here
  EXPECT_FALSE(active("timesource disabled 10.0.0.1 proto ntp"));
  // A line that fails to parse, here one with no protocol, is reported as inactive like a disabled
  // one.
  EXPECT_FALSE(active("timesource 10.0.0.1"));

  // Key checks now ask the key ring: a trusted SHA1 key passes, a missing one does not.
  TheKeyRing().LoadKeysText("3 SHA1 0123456789abcdef0123456789abcdef01234567\ntrustedkey 3\n");
  TimesourceEntry e;
  EXPECT_TRUE(ParseTimesource(e, "timesource 10.0.0.1 proto ntp key 3", false)) << e.errorText;
  // A trusted SHA1 key reaches the entry as keyType 2, which matches the type the earlier test
  // accepts.
  EXPECT_EQ(e.keyType, 2);
  EXPECT_FALSE(ParseTimesource(e, "timesource 10.0.0.1 proto ntp key 4", false));
  EXPECT_EQ(e.errorText, "Key 4 is not in the keyring");
  // The key ring is global and TearDown does not touch it, so it is emptied here to keep key 3 out
  // of later tests.
  TheKeyRing().Reset();
  SetTimesourceKeyLookup({});
}

}  // namespace
