// The stand-in account service (tests/tools/fake_http_server.py) as a child process on loopback.
#pragma once

#include <filesystem>
#include <memory>

#include "../common/test_support.h"

namespace vpn::testing {

struct FakeService {
  // Answers every request with the bytes of `response` (re-read per request) and records the
  // last request.
  FakeService(const TempDir& dir, const std::string& name, const std::string& response)
      : response_file(dir.file(name + ".response")), record(dir.file(name + ".record")) {
    write_file(response_file, response);
    std::string port_file = dir.file(name + ".port");
    child = std::make_unique<Child>(std::vector<std::string>{
        kPython, std::string(VPN_SOURCE_DIR) + "/tests/tools/fake_http_server.py", "--port-file",
        port_file, "--response", response_file, "--record", record, "--count",
        dir.file(name + ".count")});
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(port_file); }));
    port = static_cast<uint16_t>(std::stoi(read_file(port_file)));
  }
  void answer(const std::string& response) { write_file(response_file, response); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string last_request() const { return read_file(record); }

  std::string response_file, record;
  std::unique_ptr<Child> child;
  uint16_t port = 0;
};

inline std::string http_answer(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace vpn::testing
