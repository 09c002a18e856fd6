/*
 * Feeds byte strings to scan_proxy_header() and checks the result in three ways: a table of inputs
 * with wanted results, headers made by make_proxy_header() and read back, and headers cut at each
 * length short of whole. The table compares texts that shown() makes from a result, so one column
 * serves incomplete, whole and faulty input alike. Its v2 rows start from kSig: v2() leaves the
 * length field to the row, while v2_tcp4() works it out from the TLVs.
 */
#include "proxy/forwarder/proxy_header_parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace vantor::proxy {
namespace {

// make_address() throws on text that is no address, so a mistyped row fails its test instead of
// comparing some default address.
Endpoint at(std::string_view address, std::uint16_t port) {
  return {asio::ip::make_address(std::string(address)), port};
}

// The span borrows the characters of `s`, which must outlive it. The size comes from the view and
// not from a terminator, so zero bytes inside a header are kept.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

HeaderScan scan(std::string_view s) { return scan_proxy_header(bytes_of(s)); }

// Flattens a result to one line. A header without addresses ends in "own", and a fault whose `why`
// is empty still gets the space after its kind, which is why the table wants "missing " and "too
// long " with a trailing blank.
std::string shown(const HeaderScan& r) {
  if (auto* i = std::get_if<HeaderIncomplete>(&r)) return fmt::format("incomplete {}", i->need);
  if (auto* f = std::get_if<HeaderFault>(&r)) {
    // Indexed by the value of HeaderFaultKind, so the order here must follow the order of that
    // enum.
    const char* kinds[] = {"missing", "malformed", "too long"};
    return fmt::format("{} {}", kinds[static_cast<int>(f->kind)], f->why);
  }
  const auto& h = std::get<ReceivedHeader>(r);
  if (!h.addresses) return fmt::format("v{} {} own", h.version == HeaderVersion::v1 ? 1 : 2, h.size);
  return fmt::format("v{} {} {} {}", h.version == HeaderVersion::v1 ? 1 : 2, h.size,
                     to_text(h.addresses->source), to_text(h.addresses->destination));
}

// The length is given because the fifth byte is zero: built from the literal alone, the string
// would stop after four bytes.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// `rest` starts at the version and command byte, followed by the family and transport byte and two
// length bytes. Nothing is checked or filled in, so a row can state a length that its bytes do not
// match.
std::string v2(std::string_view rest) { return kSig + std::string(rest); }

// An IPv4 PROXY header with `tlvs` after its address block.
std::string v2_tcp4(std::string_view tlvs) {
  // Only the low byte of the length is computed and the high one stays zero, so `tlvs` may hold at
  // most 243 bytes (12 + 243 = 255). With 8 bytes of TLVs the field is 20 and the whole header 16
  // + 20 = 36 bytes.
  std::string length = {'\0', static_cast<char>(12 + tlvs.size())};
  // 0x21 is version 2 with the PROXY command, 0x11 is IPv4 over a stream. The ports are
  // big-endian: 0xDC04 is 56324 and 0x01BB is 443.
  return v2(std::string("\x21\x11", 2) + length +
            std::string("\xC0\x00\x02\x0A\x0A\x00\x00\x01\xDC\x04\x01\xBB", 12) +
            std::string(tlvs));
}

TEST(ScanProxyHeader, TableOfByteStrings) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // Two addresses of 16 bytes and two ports of 2 make 36 bytes, the 0x24 in the length field of
  // the rows that use it. The ports 0x0102 and 0x0304 read as 258 and 772; their bytes all differ,
  // so a swapped byte or port would show.
  const std::string v6_block(
      "\x20\x01\x0D\xB8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
      "\x01\x02\x03\x04",
      36);
  const Case kCases[] = {
      // v1
      {"PROXY TCP4 192.0.2.10 10.0.0.1 56324 443\r\n", "v1 42 192.0.2.10:56324 10.0.0.1:443"},
      {"PROXY TCP4 192.0.2.10 10.0.0.1 56324 443\r\nGET /", "v1 42 192.0.2.10:56324 10.0.0.1:443"},
      {"PROXY TCP6 2001:db8::7 ::1 1 65535\r\n", "v1 36 [2001:db8::7]:1 [::1]:65535"},
      {"PROXY TCP6 ::ffff:192.0.2.1 ::1 0 0\r\n", "v1 37 [::ffff:192.0.2.1]:0 [::1]:0"},
      {"PROXY UNKNOWN\r\n", "v1 15 own"},
      {"PROXY UNKNOWN ffff:f::1 ::1 9 9\r\n", "v1 33 own"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r", "incomplete 32"},
      {"PROXY TCP4 1.2.3.4", "incomplete 20"},
      {"PROXY", "incomplete 15"},
      {"P", "incomplete 15"},
      {"", "incomplete 1"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "malformed a line feed without a carriage return before it"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX", "malformed a carriage return without a line feed after it"},
      {"PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", "malformed a protocol other than TCP4 or TCP6"},
      {"PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", "malformed not a protocol, two addresses and two ports"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "malformed not a protocol, two addresses and two ports"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", "malformed not a protocol, two addresses and two ports"},
      {"PROXY \r\n", "malformed not a protocol, two addresses and two ports"},
      {"PROXY TCP4 ::1 5.6.7.8 1 2\r\n", "malformed an address that is not of its protocol"},
      {"PROXY TCP6 1.2.3.4 ::1 1 2\r\n", "malformed an address that is not of its protocol"},
      {"PROXY TCP6 fe80::1%2 ::1 1 2\r\n", "malformed an address that is not of its protocol"},
      {"PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n", "malformed an address that is not of its protocol"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "malformed a port that is not a number up to 65535"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n", "malformed a port that is not a number up to 65535"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 000002\r\n", "malformed a port that is not a number up to 65535"},
      // 105 bytes and CR LF is the longest line; one more byte is too long, whole or not.
      {"PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", "v1 107 own"},
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", "too long "},
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\r", "too long "},
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\n", "too long "},
      {"PROXY UNKNOWN " + std::string(92, 'x'), "too long "},
      {"PROXY UNKNOWN " + std::string(91, 'x'), "incomplete 107"},
      // Neither signature, as soon as a byte differs.
      {"GET / HTTP/1.1\r\n", "missing "},
      {"PROXY\r\n", "missing "},
      {"proxy TCP4", "missing "},
      {std::string("\r\n\r\n\0\r\nQUIX", 12), "missing "},
      {std::string("\r\n\r\n\0", 5), "incomplete 16"},
      // v2
      {v2_tcp4(""), "v2 28 192.0.2.10:56324 10.0.0.1:443"},
      {v2_tcp4("") + "payload", "v2 28 192.0.2.10:56324 10.0.0.1:443"},
      {v2_tcp4(std::string("\x04\x00\x02hi\x20\x00\x00", 8)), "v2 36 192.0.2.10:56324 10.0.0.1:443"},
      {v2_tcp4(std::string("\x04\x00\x03hi", 5)), "malformed a TLV that runs past the header's end"},
      {v2_tcp4(std::string("\x04\x00", 2)), "malformed a TLV that runs past the header's end"},
      {v2(std::string("\x21\x21\x00\x24", 4) + v6_block), "v2 52 [2001:db8::7]:258 [::1]:772"},
      {v2(std::string("\x21\x22\x00\x24", 4) + v6_block), "v2 52 [2001:db8::7]:258 [::1]:772"},
      {v2(std::string("\x21\x00\x00\x00", 4)), "v2 16 own"},
      {v2(std::string("\x21\x00\x00\x03\x01\x00\x00", 7)), "v2 19 own"},
      {v2(std::string("\x21\x31\x00\xD8", 4) + std::string(216, '\0')), "v2 232 own"},
      {v2(std::string("\x20\x00\x00\x00", 4)), "v2 16 own"},
      {v2(std::string("\x20\x11\x00\x05\x01\x02\x03\x04\x05", 9)), "v2 21 own"},  // LOCAL ignores all
      {v2(std::string("\x20\xFF\x00\x00", 4)), "v2 16 own"},
      {v2(std::string("\x21\x11\x00\x0C\xC0\x00", 6)), "incomplete 28"},
      {v2(std::string("\x21\x11\xFF\xFF", 4)), "incomplete 65551"},
      {v2(std::string("\x21\x11\x00", 3)), "incomplete 16"},
      {v2(std::string("\x21\x11\x00\x0B", 4)), "malformed an address block longer than the header"},
      {v2(std::string("\x21\x21\x00\x0C", 4)), "malformed an address block longer than the header"},
      {v2(std::string("\x11\x11\x00\x0C", 4)), "malformed a version other than 2"},
      {v2(std::string("\x22\x11\x00\x0C", 4)), "malformed an unknown command"},
      {v2(std::string("\x21\x13\x00\x0C", 4)), "malformed an unknown address family or transport"},
      {v2(std::string("\x21\x41\x00\x0C", 4)), "malformed an unknown address family or transport"},
      {v2(std::string("\x21\x10\x00\x0C", 4)), "malformed an unknown address family or transport"},
      {v2(std::string("\x21\x01\x00\x0C", 4)), "malformed an unknown address family or transport"},
  };
  // EXPECT_EQ lets the remaining rows run after one fails, and the bytes printed with a failure
  // tell which row it was.
  for (const Case& c : kCases) EXPECT_EQ(shown(scan(c.bytes)), c.want) << c.bytes;
}

// Every header the writer makes, as the reader reads it: the addresses it was made from, in
// the IPv4 form where they were mapped, or the connection's own where they cannot be told.
TEST(ScanProxyHeader, ReadsWhatTheWriterWrites) {
  struct Case {
    Endpoint client, local;
    std::optional<HeaderAddresses> want;
  };
  // Each row is read back from both v1 and v2, so `want` holds only what both forms can carry. The
  // scope of fe80::1%2 is therefore gone from the wanted address, and a pair of one IPv4 and one
  // IPv6 address comes back with no addresses at all.
  const Case kCases[] = {
      {at("192.0.2.10", 56324), at("10.0.0.1", 443),
       HeaderAddresses{at("192.0.2.10", 56324), at("10.0.0.1", 443)}},
      {at("::ffff:192.0.2.10", 1), at("::ffff:127.0.0.1", 0),
       HeaderAddresses{at("192.0.2.10", 1), at("127.0.0.1", 0)}},
      {at("2001:db8::7", 65535), at("::1", 1),
       HeaderAddresses{at("2001:db8::7", 65535), at("::1", 1)}},
      {at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535), at("ffff::fffe", 65535),
       HeaderAddresses{at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
                       at("ffff::fffe", 65535)}},
      {at("fe80::1%2", 4000), at("fe80::2%2", 80),
       HeaderAddresses{at("fe80::1", 4000), at("fe80::2", 80)}},
      {at("192.0.2.10", 1), at("::1", 2), std::nullopt},
  };
  for (const Case& c : kCases) {
    for (HeaderVersion version : {HeaderVersion::v1, HeaderVersion::v2}) {
      auto header = make_proxy_header(version, c.client, c.local);
      std::string payload = "after";
      // Five bytes of payload follow the header. They must change neither the result nor its size,
      // since the client's own bytes are taken to begin at `size`.
      std::basic_string<std::uint8_t> bytes(header.bytes.data(), header.size);
      bytes.append(payload.begin(), payload.end());
      const HeaderScan got = scan_proxy_header(bytes);
      SCOPED_TRACE(shown(got));
      // Must be an ASSERT: it leaves the test on another alternative, where the std::get below
      // would throw.
      ASSERT_TRUE(std::holds_alternative<ReceivedHeader>(got));
      EXPECT_EQ(std::get<ReceivedHeader>(got),
                (ReceivedHeader{version, header.size, c.want}));
    }
  }
}

// A header cut anywhere is never taken for a fault or a header: the reader waits for more.
TEST(ScanProxyHeader, EveryTruncationAsksForMore) {
  // Both v1 and v2 are here, each with and without addresses, and one v2 header has a TLV, so cuts
  // also fall inside its type, length and value.
  const std::string kHeaders[] = {
      "PROXY TCP4 192.0.2.10 10.0.0.1 56324 443\r\n",
      "PROXY UNKNOWN\r\n",
      v2_tcp4(std::string("\x04\x00\x02hi", 5)),
      v2(std::string("\x20\x00\x00\x00", 4)),
  };
  for (const std::string& h : kHeaders) {
    // Starts at zero bytes, where the scan asks for 1, and stops one byte short of the whole
    // header.
    for (std::size_t n = 0; n < h.size(); ++n) {
      const HeaderScan got = scan(std::string_view(h).substr(0, n));
      auto* more = std::get_if<HeaderIncomplete>(&got);
      ASSERT_NE(more, nullptr) << shown(got) << " at " << n << " of " << h;
      // A caller that waits for `need` bytes before scanning again must get further each time; a
      // need of `n` or less would have it scan the same bytes for ever.
      EXPECT_GT(more->need, n);
      // Asking for more than the header holds would leave a caller waiting for bytes that a silent
      // client never sends. The first header without its CR LF is 40 bytes and asks for 42,
      // exactly its size.
      EXPECT_LE(more->need, std::max(h.size(), std::size_t{15}));
    }
  }
}

}  // namespace
}  // namespace vantor::proxy
