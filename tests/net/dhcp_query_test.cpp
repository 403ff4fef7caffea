// DHCPINFORM request bytes and the reply parser: lengths checked against what arrived,
// non-matching replies ignored, unusable addresses skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/dhcp_query.h"

namespace {

// Copied with memcpy in host order into both the expected request and the built replies, so the
// comparisons match byte for byte.
constexpr uint32_t kXid = 0x12345678;

// Returns the address in network byte order, as inet_pton writes s_addr.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(DhcpInform, BytesOfTheRequest) {
  DhcpInterface itf;
  itf.address = Ip("10.231.5.2");
  itf.macKnown = true;
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(itf.mac, mac, 6);
  uint8_t out[kDhcpBufferLength];
  // Every byte starts as 0xEE, so any byte the builder leaves unwritten differs from the
  // zero-filled expectation.
  memset(out, 0xEE, sizeof out);
  BuildDhcpInform(42, kXid, itf, out);

  std::vector<uint8_t> want(kDhcpBufferLength, 0);
  const uint8_t head[] = {1, 1, 6, 3};
  memcpy(want.data(), head, 4);
  memcpy(want.data() + 4, &kXid, 4);
  // Bytes 8 and 10 are 255 and 0x80. Apart from the addresses and the hardware address, every
  // other header byte up to the cookie is zero.
  want[8] = 255;
  want[10] = 0x80;
  const uint8_t ip[] = {10, 231, 5, 2};
  memcpy(want.data() + 12, ip, 4);
  // The interface address goes into both 12 and 16.
  memcpy(want.data() + 16, ip, 4);
  memcpy(want.data() + 28, mac, 6);
  // After the cookie at 236 come option 53 with value 8, option 61 of 8 bytes, and option 55
  // listing the requested option (42 here, the builder's first argument), followed by 255 twice.
  const uint8_t tail[] = {0x63, 0x82, 0x53, 0x63, 53, 1, 8, 61, 8, 'Q', 'V', 'S', 'y',
                          'n',  'c',  'd',  0,    55, 1, 42, 255, 255};
  memcpy(want.data() + 236, tail, sizeof tail);
  // The request is 236 + 22 = 258 bytes; the rest of the buffer stays zero.
  ASSERT_EQ(236 + sizeof tail, kDhcpRequestLength);
  EXPECT_EQ(std::vector<uint8_t>(out, out + kDhcpBufferLength), want);
}

TEST(DhcpInform, UnknownHardwareAddressAndTimeServerOption) {
  DhcpInterface itf;
  itf.address = Ip("192.0.2.9");
  uint8_t out[kDhcpBufferLength];
  BuildDhcpInform(4, kXid, itf, out);
  // macKnown is false, so the hardware length is 0 and all 16 bytes from 28 stay zero.
  EXPECT_EQ(out[2], 0);  // hlen
  for (int i = 28; i < 44; ++i) EXPECT_EQ(out[i], 0) << i;
  // The requested option sits at 236 + 19 = 255 within the request.
  EXPECT_EQ(out[255], 4);
  EXPECT_EQ(out[256], 255);
  EXPECT_EQ(out[257], 255);
}

// A BOOTREPLY answering kXid with the given option bytes after the cookie.
std::vector<uint8_t> Reply(const std::vector<uint8_t>& options) {
  // 240 bytes: the 236-byte header and the 4-byte cookie, with op 2 and kXid.
  std::vector<uint8_t> r(240, 0);
  r[0] = 2;
  memcpy(r.data() + 4, &kXid, 4);
  const uint8_t cookie[] = {0x63, 0x82, 0x53, 0x63};
  memcpy(r.data() + 236, cookie, 4);
  for (uint8_t b : options) r.push_back(b);
  return r;
}

struct ParseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint8_t option;
  DhcpReply result;
  std::vector<std::string> addresses;
};

std::vector<std::string> Texts(const std::vector<uint32_t>& v) {
  std::vector<std::string> out;
  for (uint32_t a : v) {
    char buf[INET_ADDRSTRLEN];
    in_addr in{a};
    out.push_back(inet_ntop(AF_INET, &in, buf, sizeof buf));
  }
  return out;
}

TEST(DhcpReplyParser, Table) {
  // Option 53, length 1, value 5 leads every case built by with.
  const std::vector<uint8_t> ack = {53, 1, 5};
  auto with = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> o = ack;
    o.insert(o.end(), tail.begin(), tail.end());
    return Reply(o);
  };
  std::vector<uint8_t> otherXid = with({42, 4, 10, 0, 0, 1, 255});
  // Flips one bit of the transaction id.
  otherXid[4] ^= 1;
  std::vector<uint8_t> request = with({42, 4, 10, 0, 0, 1, 255});
  request[0] = 1;
  std::vector<uint8_t> badCookie = with({42, 4, 10, 0, 0, 1, 255});
  // Changes the cookie's last byte.
  badCookie[239] = 0x64;
  std::vector<uint8_t> cut = Reply({});
  // One byte short of the header plus the cookie.
  cut.resize(239);

  const ParseCase cases[] = {
      {"two ntp servers", with({42, 8, 10, 231, 5, 1, 10, 231, 5, 5, 255}), 42,
       DhcpReply::kMatch, {"10.231.5.1", "10.231.5.5"}},
      {"zero address skipped", with({42, 8, 0, 0, 0, 0, 192, 0, 2, 5, 255}), 42,
       DhcpReply::kMatch, {"192.0.2.5"}},
      {"broadcast address skipped", with({42, 8, 255, 255, 255, 255, 192, 0, 2, 6, 255}), 42,
       DhcpReply::kMatch, {"192.0.2.6"}},
      {"other option not taken", with({4, 4, 10, 0, 0, 7, 42, 4, 10, 0, 0, 8, 255}), 4,
       DhcpReply::kMatch, {"10.0.0.7"}},
      {"pads before and between", with({0, 0, 42, 4, 10, 0, 0, 1, 0, 3, 1, 9, 255}), 42,
       DhcpReply::kMatch, {"10.0.0.1"}},
      {"nothing after end", with({255, 42, 4, 10, 0, 0, 1}), 42, DhcpReply::kMatch, {}},
      {"no end: walk stops at the last byte", with({42, 4, 10, 0, 0, 1}), 42,
       DhcpReply::kMatch, {"10.0.0.1"}},
      {"length shorter than an address", with({42, 3, 10, 0, 0, 255}), 42, DhcpReply::kMatch,
       {}},
      {"trailing partial group ignored", with({42, 6, 10, 0, 0, 1, 9, 9, 255}), 42,
       DhcpReply::kMatch, {"10.0.0.1"}},
      {"option length runs past the datagram", with({42, 12, 10, 0, 0, 1, 10, 0, 0, 2}), 42,
       DhcpReply::kMatch, {}},
      {"earlier option runs past the datagram", with({3, 200, 42, 4, 10, 0, 0, 1}), 42,
       DhcpReply::kMatch, {}},
      {"code byte is the last byte", with({42, 4, 10, 0, 0, 1, 42}), 42, DhcpReply::kMatch,
       {"10.0.0.1"}},
      {"option repeated", with({42, 4, 10, 0, 0, 1, 42, 4, 10, 0, 0, 2, 255}), 42,
       DhcpReply::kMatch, {"10.0.0.1", "10.0.0.2"}},
      {"no options at all", Reply({}), 42, DhcpReply::kMatch, {}},
      {"other xid", otherXid, 42, DhcpReply::kOtherXid, {}},
      {"op 1", request, 42, DhcpReply::kNotReply, {}},
      {"bad cookie", badCookie, 42, DhcpReply::kBadCookie, {}},
      {"shorter than the header", cut, 42, DhcpReply::kTooShort, {}},
  };
  for (const ParseCase& c : cases) {
    // Starts non-empty so that the expected empty results show the parser clears the vector.
    std::vector<uint32_t> got = {1, 2, 3};  // cleared by the parser
    // An exact-size copy, so that a read past the end is caught by the sanitizers.
    std::vector<uint8_t> exact(c.bytes);
    exact.shrink_to_fit();
    EXPECT_EQ(ParseDhcpReply(exact.data(), exact.size(), kXid, c.option, &got), c.result)
        << c.name;
    EXPECT_EQ(Texts(got), c.addresses) << c.name;
  }
}

TEST(DhcpReplyParser, EveryTruncationStaysInside) {
  const std::vector<uint8_t> full =
      Reply({53, 1, 5, 54, 4, 10, 0, 0, 1, 42, 8, 10, 0, 0, 2, 10, 0, 0, 3, 255});
  for (size_t n = 0; n <= full.size(); ++n) {
    std::vector<uint8_t> part(full.begin(), full.begin() + n);
    part.shrink_to_fit();
    std::vector<uint32_t> got;
    // An empty prefix passes nullptr with length 0.
    const DhcpReply r = ParseDhcpReply(part.empty() ? nullptr : part.data(), n, kXid, 42, &got);
    // Tracing the full reply: options start at 240. Option 53 takes 240-242 and option 54 takes
    // 243-248. Option 42 has its code at 249, its length at 250 and its 8 data bytes at 251-258,
    // so only n of 259 or more holds the whole option.
    if (n < 240) {
      EXPECT_EQ(r, DhcpReply::kTooShort) << n;
    } else if (n < 259) {
      EXPECT_EQ(r, DhcpReply::kMatch) << n;
      EXPECT_TRUE(got.empty()) << n;  // the option is cut, so nothing of it is taken
    } else {
      EXPECT_EQ(Texts(got), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"})) << n;
    }
  }
}

}  // namespace
