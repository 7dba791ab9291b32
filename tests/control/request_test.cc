// The request reader and header rules, fed from memory: every limit at and one past its edge,
// the order of the checks, Content-Length, bearer extraction, client address, segment decoding.
#include "control/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "control/dispatch.h"
#include "util/utf8.h"

namespace vpn::control {
namespace {

// `late_after`: how many deadline questions are answered "not yet" before the deadline passes.
HeadOutcome read_head(const std::string& bytes, size_t chunk = SIZE_MAX,
                      size_t late_after = SIZE_MAX) {
  MemorySource source(bytes, chunk);
  BufferedReader reader(source);
  size_t asked = 0;
  // The counter goes up with each question: late_after 0 makes the first answer "late", 63 makes
  // the 64th one late, and SIZE_MAX never gets there.
  return read_request_head(reader, [&] { return asked++ >= late_after; });
}

std::string lines(size_t count, size_t each_len) {
  // `count` header lines of exactly `each_len` bytes including "\r\n".
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    std::string name = "X-" + std::to_string(i) + ": ";
    // For "X-0: " and each_len 4096 this is 5 + 4089 + 2 bytes. each_len must be at least the
    // name's length plus 2, or the unsigned subtraction wraps round.
    out += name + std::string(each_len - name.size() - 2, 'v') + "\r\n";
  }
  return out;
}

TEST(RequestHead, LimitsAndOrder) {
  // "GET /" is 5 bytes and the LF is 1, hence the 6: 5 + 8185 + 1 = 8191.
  const std::string line8191 = "GET /" + std::string(8191 - 6, 'a') + "\n";  // 8191 bytes with LF
  const std::string line8192 = "GET /" + std::string(8192 - 6, 'a') + "\n";
  struct Case {
    std::string_view name;
    std::string bytes;
    // nullopt means that the head is accepted; want_headers is compared only then.
    std::optional<Refusal> want;
    size_t want_headers = 0;
    size_t late_after = SIZE_MAX;
  };
  const Case cases[] = {
      {"empty stream", "", kBadRequest},
      {"empty line", "\r\n", kBadRequest},
      {"method only", "GET\r\n\r\n", kBadRequest},
      {"minimal", "GET /\r\n\r\n", std::nullopt},
      {"request line 8191 with LF", line8191 + "\r\n", std::nullopt},
      {"request line 8192 with LF", line8192 + "\r\n", kBadRequest},
      {"request line invalid utf8", "GET /\xff HTTP/1.1\r\n\r\n", kBadRequest},
      {"64 header lines", "GET / HTTP/1.1\r\n" + lines(64, 40) + "\r\n", std::nullopt, 64},
      {"65 header lines", "GET / HTTP/1.1\r\n" + lines(65, 40) + "\r\n", kTooManyHeaders},
      {"header bytes 16384", "GET / HTTP/1.1\r\n" + lines(4, 4096) + "\r\n", std::nullopt, 4},
      {"header bytes 16385",
       "GET / HTTP/1.1\r\n" + lines(3, 4096) + lines(1, 4097) + "\r\n", kTooManyHeaders},
      {"one header line 16383", "GET / HTTP/1.1\r\n" + lines(1, 16383) + "\r\n", std::nullopt, 1},
      {"one header line 16384", "GET / HTTP/1.1\r\n" + lines(1, 16384) + "\r\n", kHeaderTooLarge},
      {"header invalid utf8", "GET / HTTP/1.1\r\nX: \xc3\x28\r\n\r\n", kHeaderTooLarge},
      {"deadline at the first header", "GET / HTTP/1.1\r\nX: 1\r\n\r\n", kRequestTimeout, 0, 0},
      {"deadline not asked without headers", "GET / HTTP/1.1\r\n\r\n", std::nullopt, 0, 0},
      {"count checked before deadline", "GET /\r\n" + lines(65, 40), kTooManyHeaders, 0, 64},
      {"deadline at the 64th line", "GET /\r\n" + lines(65, 40), kRequestTimeout, 0, 63},
      {"headers end at end of stream", "GET /\r\nX: 1\r\n", std::nullopt, 1},
      {"blank-ish line ends headers", "GET /\r\nX: 1\r\n \t\r\nY: 2\r\n", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes are read whole, byte by byte and in sevens, since the outcome must not depend
    // on where a read happens to end inside a line.
    for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{7}}) {
      HeadOutcome out = read_head(c.bytes, chunk, c.late_after);
      // This must stop the test on a mismatch, because the lines below dereference out.refusal.
      ASSERT_EQ(out.refusal.has_value(), c.want.has_value());
      if (c.want) {
        EXPECT_EQ(out.refusal->status, c.want->status);
        EXPECT_EQ(out.refusal->error, c.want->error);
      } else {
        EXPECT_EQ(out.head.headers.size(), c.want_headers);
      }
    }
  }
}

TEST(RequestHead, RequestLinePieces) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string method;
    std::string path;
  };
  // The line is trimmed first and then split at each single space, so "GET  /x" has an empty
  // second piece, which becomes the path. The query stays part of the path.
  const Case cases[] = {
      {"three pieces", "GET /a?b=1 HTTP/1.1\r\n\r\n", "GET", "/a?b=1"},
      {"two pieces", "POST /x\r\n\r\n", "POST", "/x"},
      {"double space: empty path", "GET  /x HTTP/1.1\r\n\r\n", "GET", ""},
      {"trimmed", "  DELETE /p  \r\n\r\n", "DELETE", "/p"},
      {"more pieces ignored", "GET /p HTTP/1.1 extra\r\n\r\n", "GET", "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadOutcome out = read_head(c.bytes);
    ASSERT_FALSE(out.refusal);
    EXPECT_EQ(out.head.method, c.method);
    EXPECT_EQ(out.head.path, c.path);
  }
  // The preflight stops before the header lines: even oversized headers are never read.
  HeadOutcome pre = read_head("OPTIONS /any HTTP/1.1\r\n" + lines(1, 20000));
  // A header line of 20000 bytes would be refused for any other method, so acceptance shows that
  // it was not read.
  EXPECT_FALSE(pre.refusal);
  EXPECT_EQ(pre.head.method, "OPTIONS");
}

TEST(RequestHead, ContentLength) {
  struct Case {
    std::string_view name;
    std::string line;
    // nullopt means that the line is not a Content-Length header; 0 also stands for one whose
    // value cannot be used.
    std::optional<uint64_t> want;
  };
  // 18446744073709551616 is 2^64, one more than fits, and gives 0 instead of wrapping or stopping
  // at the maximum. A repeated name is stripped again, so the 9 behind the second one counts. A
  // space before the colon makes the line a different header.
  const Case cases[] = {
      {"plain", "Content-Length: 12\r\n", 12},
      {"lower no space", "content-length:7\r\n", 7},
      {"plus", "CONTENT-LENGTH: +5\r\n", 5},
      {"letters", "Content-Length: abc\r\n", 0},
      {"negative", "Content-Length: -5\r\n", 0},
      {"lone plus", "Content-Length: +\r\n", 0},
      {"empty", "Content-Length:\r\n", 0},
      {"overflow", "Content-Length: 18446744073709551616\r\n", 0},
      {"u64 max", "Content-Length: 18446744073709551615\r\n", 18446744073709551615ull},
      {"repeated prefix", "Content-Length:content-length: 9\r\n", 9},
      {"space before colon", "Content-Length : 9\r\n", std::nullopt},
      {"other header", "X-Content-Length: 9\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_length_of(c.line), c.want);
  }
  // A later Content-Length line replaces an earlier one.
  HeadOutcome out = read_head("POST /\r\nContent-Length: 5\r\ncontent-length: 3\r\n\r\n");
  // The last line wins here, whereas bearer_token takes the first match.
  EXPECT_EQ(out.head.content_length, 3u);
}

TEST(RequestHeaders, BearerToken) {
  struct Case {
    std::string_view name;
    std::vector<std::string> headers;
    std::optional<std::string> want;
  };
  // Only "Bearer" and "bearer" are accepted as the scheme, while the header name matches in any
  // case and may have spaces around it. A header with another scheme does not end the search, so
  // t2 is found behind the Basic line.
  const Case cases[] = {
      {"plain", {"Authorization: Bearer abc\r\n"}, "abc"},
      {"lower bearer, odd name case", {"AUTHORIZATION:  bearer  x.y.z  \r\n"}, "x.y.z"},
      {"other case of bearer", {"Authorization: BEARER abc\r\n"}, std::nullopt},
      {"basic skipped", {"Authorization: Basic abc\r\n", "authorization: Bearer t2\r\n"}, "t2"},
      {"too short", {"Authorization: Bearer\r\n"}, std::nullopt},
      {"spaces around name", {" Authorization : Bearer q\r\n"}, "q"},
      {"no colon", {"Authorization Bearer q\r\n"}, std::nullopt},
      {"first wins", {"Authorization: Bearer a\r\n", "Authorization: Bearer b\r\n"}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bearer_token(c.headers), c.want);
  }
}

// text must be a valid numeric address, as the result of inet_pton is not checked. Port and
// padding stay zero.
sockaddr_storage v4(const char* text) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, text, &a->sin_addr);
  return s;
}
sockaddr_storage v6(const char* text) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a->sin6_addr);
  return s;
}

TEST(RequestHeaders, ClientAddress) {
  const std::vector<std::string> xff = {"X-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n"};
  const std::vector<std::string> second = {"x-forwarded-for: bogus\r\n",
                                           "X-Forwarded-For: 198.51.100.2\r\n"};
  struct Case {
    std::string_view name;
    std::optional<sockaddr_storage> peer;
    std::vector<std::string> headers;
    std::string want;
  };
  const Case cases[] = {
      {"loopback with list", v4("127.0.0.1"), xff, "203.0.113.9"},
      {"other loopback address", v4("127.8.9.10"), xff, "203.0.113.9"},
      {"unparsable then parsable", v4("127.0.0.1"), second, "198.51.100.2"},
      {"ipv6 loopback, v6 value normalised", v6("::1"), {"X-Forwarded-For: 2001:DB8:0::1\r\n"},
       "2001:db8::1"},
      {"leading zeros refused", v4("127.0.0.1"), {"X-Forwarded-For: 01.2.3.4\r\n"}, "127.0.0.1"},
      {"not loopback", v4("192.0.2.7"), xff, "192.0.2.7"},
      {"mapped loopback is not loopback", v6("::ffff:127.0.0.1"), xff, "::ffff:127.0.0.1"},
      {"no headers", v4("127.0.0.1"), {}, "127.0.0.1"},
      {"unreadable peer", std::nullopt, xff, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional becomes a null pointer, which stands for a peer address that could not be
    // read and gives "".
    EXPECT_EQ(client_address(c.peer ? &*c.peer : nullptr, c.headers), c.want);
  }
}

TEST(Dispatch, DecodeSegment) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  // Each decoded byte is taken as a code point from 0 to 255 and written as UTF-8: %C3 becomes C3
  // 83, and the raw bytes C3 A9 become four bytes. A bad escape loses the percent sign and both
  // characters after it, so "a%zzb" gives "ab". As "+" turns into a space, a key containing one
  // must send it as %2B.
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"escapes", "abc%2Bdef%3D", "abc+def="},
      {"lower hex slash", "a%2fb", "a/b"},
      {"plus is space", "abc+def", "abc def"},
      {"high byte escape", "%C3", "\xC3\x83"},
      {"raw high byte", "\xC3\xA9", "\xC3\x83\xC2\xA9"},
      {"bad hex skipped", "a%zzb", "ab"},
      {"one bad hex digit skipped", "a%2zb", "ab"},
      {"short tail dropped", "ab%2", "ab"},
      {"lone percent dropped", "ab%", "ab"},
      {"nul", "%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_segment(c.in), c.want);
  }
}

TEST(Utf8, LossyAndTrim) {
  EXPECT_EQ(to_utf8_lossy("ok"), "ok");
  // The literal is split because "\xff" directly followed by b would be read as one longer hex
  // escape.
  EXPECT_EQ(to_utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(to_utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // These bytes would encode the surrogate U+D800. ED may not be followed by A0, so no valid
  // prefix exists and each of the three bytes is replaced on its own.
  EXPECT_EQ(to_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // C2 A0 is U+00A0 and E3 80 80 is U+3000, so trimming covers Unicode spaces too; the space
  // between x and y stays.
  EXPECT_EQ(trim_ws(" \t\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
  // U+00A1 shares its first byte with U+00A0 but is no space, so trimming must compare whole
  // characters and not bytes.
  EXPECT_EQ(trim_ws("\xC2\xA1"), "\xC2\xA1");
}

}  // namespace
}  // namespace vpn::control
