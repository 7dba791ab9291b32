// WireGuard engine costs: encapsulate / decapsulate per packet size next to a bare
// ChaCha20-Poly1305 seal+open of the same bytes, one full handshake, and trial decryption of one
// initiation offered to 1, 100 and 1,000 sessions of a node (the matching session last).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "util/crypto_wg.h"
#include "wgproto/cookie.h"
#include "wgproto/noise.h"
#include "wgproto/session.h"

namespace {

using namespace vpn;
using namespace vpn::wgproto;
using namespace std::chrono_literals;

class BenchClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() const override { return now_; }
  std::chrono::nanoseconds wall() const override { return now_ + std::chrono::hours(480000); }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::nanoseconds now_ = std::chrono::hours(1);
};

SecretKey node_key(uint32_t seed) {
  SecretKey k;
  for (size_t i = 0; i < 32; ++i)
    k.bytes()[i] = static_cast<uint8_t>(seed * 7 + i * 13 + (seed >> 8));
  return k;
}

std::vector<uint8_t> ipv4(size_t len) {
  std::vector<uint8_t> p(len, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  return p;
}

struct Pair {
  std::shared_ptr<BenchClock> clock = std::make_shared<BenchClock>();
  SecretKey ka = node_key(1), kb = node_key(2);
  Session a{ka, *crypto::x25519_public(kb), std::nullopt, 0, clock};
  Session b{kb, *crypto::x25519_public(ka), std::nullopt, 0, clock};
  std::vector<uint8_t> buf_a = std::vector<uint8_t>(65535), buf_b = std::vector<uint8_t>(65535);

  Pair() {
    auto p = ipv4(64);
    Output o = a.encapsulate(p, buf_a);
    o = b.decapsulate({buf_a.data(), o.size}, buf_b);
    o = a.decapsulate({buf_b.data(), o.size}, buf_a);
    b.decapsulate({buf_a.data(), o.size}, buf_b);
  }
};

void BM_Encapsulate(benchmark::State& state) {
  Pair pair;
  auto p = ipv4(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Output o = pair.a.encapsulate(p, pair.buf_a);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encapsulate)->Arg(64)->Arg(512)->Arg(1420);

// Decapsulation alone: batches of fresh messages are made untimed, then opened timed.
void BM_Decapsulate(benchmark::State& state) {
  Pair pair;
  auto p = ipv4(static_cast<size_t>(state.range(0)));
  constexpr size_t kBatch = 2048;
  std::vector<std::vector<uint8_t>> batch(kBatch);
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto& m : batch) {
        Output o = pair.a.encapsulate(p, pair.buf_a);
        m.assign(pair.buf_a.begin(), pair.buf_a.begin() + o.size);
      }
      next = 0;
      state.ResumeTiming();
    }
    Output o = pair.b.decapsulate(batch[next++], pair.buf_b);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Decapsulate)->Arg(64)->Arg(512)->Arg(1420);

void BM_EncapDecap(benchmark::State& state) {
  Pair pair;
  auto p = ipv4(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Output o = pair.a.encapsulate(p, pair.buf_a);
    Output r = pair.b.decapsulate({pair.buf_a.data(), o.size}, pair.buf_b);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncapDecap)->Arg(64)->Arg(512)->Arg(1420);

// The baseline: OpenSSL's ChaCha20-Poly1305 directly, seal then open of the same bytes, keyed
// contexts reused and only the nonce set per message (what `openssl speed -evp` also does).
void BM_RawAeadSealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> plain(n, 0x5a), sealed(n + 16), back(n);
  unsigned char key[32] = {1, 2, 3};
  unsigned char nonce[12] = {};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce + 4, &counter, 8);
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, sealed.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, back.data(), &len, sealed.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n);
    bool ok = EVP_DecryptFinal_ex(dec, back.data() + n, &len) == 1;
    benchmark::DoNotOptimize(ok);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawAeadSealOpen)->Arg(64)->Arg(512)->Arg(1420);

// Initiation, response, the initiator's keepalive, confirmation: both sides' full cost.
void BM_Handshake(benchmark::State& state) {
  auto clock = std::make_shared<BenchClock>();
  SecretKey ka = node_key(1), kb = node_key(2);
  Bytes32 pa = *crypto::x25519_public(ka), pb = *crypto::x25519_public(kb);
  std::vector<uint8_t> buf_a(65535), buf_b(65535);
  auto p = ipv4(64);
  for (auto _ : state) {
    state.PauseTiming();
    clock->advance(10s);
    Session a(ka, pb, std::nullopt, 0, clock);
    Session b(kb, pa, std::nullopt, 0, clock);
    state.ResumeTiming();
    Output o = a.encapsulate(p, buf_a);
    o = b.decapsulate({buf_a.data(), o.size}, buf_b);
    o = a.decapsulate({buf_b.data(), o.size}, buf_a);
    o = b.decapsulate({buf_a.data(), o.size}, buf_b);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_Handshake);

// Node b has N sessions; the initiation is from the peer of the last one and is offered to each
// in turn, as the data plane does for an unknown source. Timed: from the first offer to the
// response, including the response itself.
void BM_TrialInitiation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto clock = std::make_shared<BenchClock>();
  SecretKey kb = node_key(2), ka = node_key(100000);
  Bytes32 pb = *crypto::x25519_public(kb), pa = *crypto::x25519_public(ka);
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < n - 1; ++i) {
    sessions.push_back(std::make_unique<Session>(kb, *crypto::x25519_public(node_key(1000 + i)),
                                                 std::nullopt, 0, clock));
  }
  sessions.push_back(std::make_unique<Session>(kb, pa, std::nullopt, 0, clock));
  std::vector<uint8_t> out(65535);
  std::array<uint8_t, init::kSize> msg{};
  const Bytes32 mac1_key = mac1_key_for(pb);
  uint32_t sender = 1;
  for (auto _ : state) {
    state.PauseTiming();
    clock->advance(1s);  // keeps clear of the 20 ms flood rule and of the load meter
    SecretKey eph;
    Bytes32 eph_pub;
    generate_keypair(eph, eph_pub);
    InitiatorHandshake hs;
    write_initiation(ka, pa, pb, eph, crypto::tai64n(clock->wall()), sender++, msg, hs);
    write_macs(msg, kInitiationMacs, mac1_key, nullptr);
    state.ResumeTiming();
    for (auto& s : sessions) {
      if (s->decapsulate(msg, out).kind == OutKind::kToNetwork) break;
    }
  }
}
BENCHMARK(BM_TrialInitiation)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
