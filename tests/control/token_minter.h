// Device tokens minted by Python (PyJWT, or hmac + base64 from its standard library), so the
// node's verifier is checked against an implementation that shares no code with it.
#pragma once

#include <string>

#include "../common/test_support.h"

namespace vpn::testing {

inline std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class TokenMinter {
 public:
  // Claims as a JSON object text; key without spaces or quotes.
  std::string pyjwt(const std::string& claims_json, const std::string& key) {
    std::string f = dir_.file("claims" + std::to_string(n_++));
    write_file(f, claims_json);
    return trim_newline(run_capture(std::string(kPython) + " " + script() + " pyjwt " + key + " " + f));
  }

  // Header and payload bytes exactly as given; `pad` keeps base64 padding on every segment.
  std::string raw(const std::string& header, const std::string& payload, const std::string& key,
                  bool pad = false) {
    std::string h = dir_.file("h" + std::to_string(n_));
    std::string p = dir_.file("p" + std::to_string(n_++));
    write_file(h, header);
    write_file(p, payload);
    return trim_newline(run_capture(std::string(kPython) + " " + script() + " raw " + key + " " + h +
                                    " " + p + (pad ? " pad" : "")));
  }

 private:
  static std::string script() { return std::string(VPN_SOURCE_DIR) + "/tests/control/mint_token.py"; }
  TempDir dir_;
  int n_ = 0;
};

}  // namespace vpn::testing
