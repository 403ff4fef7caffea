/*
 * Checks the result-code helpers. ResultText turns a code into a message: getaddrinfo texts for
 * the tested negative codes, strerror for most small positive ones, and its own texts for a few
 * errno numbers and for codes in bands from 10000 up. PeerStatusCode maps codes onto 32-bit wire
 * status values and falls back to 22. CommandResultText and RunShellCommand turn shell exit
 * statuses into values and texts.
 */
#include "common/result.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>

namespace {

// Pairs a code with its exact expected message; EXPECT_STREQ compares the two as C strings, not as
// pointers.
struct TextCase {
  ResultCode code;
  const char* text;
};

TEST(ResultText, OwnCodesAndOverriddenErrnos) {
  // Gaps inside a band (30000, 30002) and the first number past a band's last text (10004, 20011,
  // 40015, 50004) fall back to "Unknown error". So do -106 and 134, just outside the tested system
  // ranges, and both int32 extremes.
  const TextCase cases[] = {
      {0, "Operation successful"},
      {11, "Operation would block"},
      {126, "Manager not in authorized.managers file"},
      {129, "Manager hash does not match entry in authorized.managers file"},
      {10000, "Shutdown in progress"},
      {10003, "Set multicast interface failed"},
      {20000, "Connect failed"},
      {20006, "Return packet wrong length"},
      {20010, "No DHCP response"},
      {30001, "No timesources discovered"},
      {30009, "Waiting for PTP syntonization"},
      {35000, "Leap-second adjustment in progress"},
      {40000, "Auth SPP mismatch"},
      {40007, "Auth wrong keytype for protocol"},
      {40011, "Machine is not QVServer/QVManager"},
      {40014, "List is empty"},
      {45002, "Password required"},
      {50003, "Invalid QVSyncd image"},
      // Codes without a text of their own and numbers outside every band.
      {30000, "Unknown error"},
      {30002, "Unknown error"},
      {-106, "Unknown error"},
      {134, "Unknown error"},
      {10004, "Unknown error"},
      {20011, "Unknown error"},
      {40015, "Unknown error"},
      {50004, "Unknown error"},
      {INT32_MIN, "Unknown error"},
      {INT32_MAX, "Unknown error"},
  };
  for (const TextCase& c : cases) EXPECT_STREQ(ResultText(c.code), c.text) << "code " << c.code;
}

TEST(ResultText, SystemBandsPassThrough) {
  // glibc's getaddrinfo error numbers are negative, which lets negative codes pass through to
  // gai_strerror; -105 passes through while -106 does not.
  for (ResultCode code : {-1, -2, -8, -105}) EXPECT_STREQ(ResultText(code), gai_strerror(code));
  for (ResultCode code : {1, 2, 13, 110, 125, 127, 128, 130, 133})
    EXPECT_STREQ(ResultText(code), strerror(code)) << "code " << code;
  // The system's own texts for these errno numbers are replaced.
  EXPECT_STRNE(ResultText(11), strerror(11));
  EXPECT_STRNE(ResultText(126), strerror(126));
}

// The table is many-to-one: 1, 13 and 30004 all give 5, and 40001, 40003 and 40006 share one large
// value. Any unlisted code, including negative and out-of-band ones, gives 22.
TEST(PeerStatusCode, WireTable) {
  const struct {
    ResultCode code;
    uint32_t status;
  } cases[] = {
      {0, 0},        {1, 5},        {13, 5},       {30004, 5},    {2, 2},
      {30001, 2},    {3, 1062},     {4, 1237},     {5, 29},       {9, 11},
      {50003, 11},   {11, 10060},   {32, 10060},   {12, 8},       {52, 13804},
      {127, 13804},  {61, 1462},    {90, 1462},    {92, 10043},   {95, 50},
      {103, 10053},  {104, 10054},  {126, 13837},  {129, 13837},  {10001, 87},
      {30000, 1},    {30002, 3},    {30003, 4},    {30005, 6},    {30007, 6},
      {30008, 6},    {30009, 6},    {30006, 8250}, {40001, 0x80096010},
      {40003, 0x80096010},          {40006, 0x80096010},          {40007, 1821},
      {40008, 1821}, {40009, 0x8009700D},          {40012, 0x80070005},
      {40013, 994},  {40014, 1168}, {45000, 2202}, {45001, 86},   {45002, 1347},
      // Unlisted codes.
      {40000, 22},   {40010, 22},   {40011, 22},   {10000, 22},   {20000, 22},
      {20005, 22},   {20010, 22},   {35000, 22},   {50000, 22},   {50002, 22},
      {6, 22},       {-2, 22},      {99999, 22},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerStatusCode(c.code), c.status) << "code " << c.code;
}

TEST(CommandResultText, Table) {
  const struct {
    int value;
    const char* text;
  } cases[] = {
      {0, "Operation successful"},   {1, "General error"},
      {2, "Shell error or file not found"}, {52, "system() failed"},
      {126, "Command not executable"}, {127, "Command not found"},
      {128, "Invalid exit code"},     {3, "system() error 3"},
      {-2147483647 - 1, "system() error -2147483648"},
  };
  // INT32_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in an int
  // before negation. Its text shows that the generic "system() error N" form handles the full
  // negative range.
  for (const auto& c : cases) EXPECT_EQ(CommandResultText(c.value), c.text);
}

TEST(RunShellCommand, ExitStatusSignalAndMissingCommand) {
  const struct {
    const char* command;
    int expected;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", 52},  // the shell itself ended by a signal
      {"kill -TERM $$", 52},
      {"/nonexistent/qv-no-such-program 2>/dev/null", 127},
  };
  // $$ is the shell's own process id, so each kill ends the shell itself. That death by signal
  // reports as 52, not 128 plus the signal number. A command the shell cannot find reports as its
  // usual 127.
  for (const auto& c : cases) EXPECT_EQ(RunShellCommand(c.command), c.expected) << c.command;
  EXPECT_EQ(CommandResultText(RunShellCommand("kill -KILL $$")), "system() failed");
}

}  // namespace
