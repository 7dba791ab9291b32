// The eBPF program, its two maps and the bpf(2) calls that make and keep them (no loader library:
// the program is a few dozen instructions written out below).
#include "wireguard/kernel_filter.h"

#include <linux/bpf.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "wgproto/keypair.h"
#include "wgproto/messages.h"

namespace vpn::wireguard {
namespace {

// The slot after the live-index slots counts refused messages from a peer's endpoint.
constexpr uint32_t kCounterSlot = wgproto::kIndexSlots;
constexpr uint32_t kSlotsBytes = (kCounterSlot + 1) * sizeof(uint32_t);
constexpr uint32_t kUdpHeader = 8;

// The kernel's copy of a peer endpoint: IPv4 address and port as they stand in the packet.
struct EndpointKey {
  uint8_t addr[4];
  uint16_t port_be;
  uint16_t zero;
};
static_assert(sizeof(EndpointKey) == 8);

EndpointKey endpoint_key(const peer::Endpoint& e) {
  EndpointKey k{};
  std::memcpy(k.addr, e.addr.data(), 4);
  k.port_be = htons(e.port);
  return k;
}

long bpf(int cmd, bpf_attr& attr) { return ::syscall(__NR_bpf, cmd, &attr, sizeof attr); }

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

Result<UniqueFd> create_map(bpf_map_type type, uint32_t key_size, uint32_t value_size,
                            uint32_t entries, uint32_t flags, const char* name) {
  bpf_attr attr{};
  attr.map_type = type;
  attr.key_size = key_size;
  attr.value_size = value_size;
  attr.max_entries = entries;
  attr.map_flags = flags;
  std::strncpy(attr.map_name, name, sizeof attr.map_name - 1);
  const long fd = bpf(BPF_MAP_CREATE, attr);
  if (fd < 0) return make_error(failed("map"));
  return UniqueFd(static_cast<int>(fd));
}

// A few instructions' worth of assembler: registers, jumps to labels placed later.
class Program {
 public:
  enum Reg : uint8_t { r0 = 0, r1, r2, r3, r4, r5, r6, r7, r8, r10 = 10 };

  void add(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    insns_.push_back(i);
  }
  void mov(Reg dst, Reg src) { add(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
  void mov(Reg dst, int32_t imm) { add(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
  void add_imm(Reg dst, int32_t imm) { add(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
  void load32(Reg dst, Reg base, int16_t off) { add(BPF_LDX | BPF_MEM | BPF_W, dst, base, off, 0); }
  void store32(Reg base, int16_t off, Reg src) {
    add(BPF_STX | BPF_MEM | BPF_W, base, src, off, 0);
  }
  void store_imm32(Reg base, int16_t off, int32_t imm) {
    add(BPF_ST | BPF_MEM | BPF_W, base, 0, off, imm);
  }
  void store_imm16(Reg base, int16_t off, int16_t imm) {
    add(BPF_ST | BPF_MEM | BPF_H, base, 0, off, imm);
  }
  void map_fd(Reg dst, int fd) {
    add(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd);
    add(0, 0, 0, 0, 0);
  }
  void call(int32_t helper) { add(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
  void exit() { add(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
  // if (dst op imm) goto label
  void jump(uint8_t op, Reg dst, int32_t imm, int label) {
    fixups_.push_back({insns_.size(), label});
    add(BPF_JMP | op | BPF_K, dst, 0, 0, imm);
  }
  // Copies `len` bytes of the packet at `offset` (from the UDP header, or from the IP header when
  // `network`) to the stack at r10 + `to`; goes to `failed` when the packet is shorter. Takes
  // r0-r5; the skb is in r6.
  void load_bytes(int32_t offset, int16_t to, int32_t len, int failed, bool network = false) {
    mov(r1, r6);
    mov(r2, offset);
    mov(r3, r10);
    add_imm(r3, to);
    mov(r4, len);
    if (network) mov(r5, BPF_HDR_START_NET);
    call(network ? BPF_FUNC_skb_load_bytes_relative : BPF_FUNC_skb_load_bytes);
    jump(BPF_JNE, r0, 0, failed);
  }
  // r0 = the value of `map` under the key at r10 + `key_at`; goes to `absent` when it has none.
  void lookup(int map, int16_t key_at, int absent) {
    map_fd(r1, map);
    mov(r2, r10);
    add_imm(r2, key_at);
    call(BPF_FUNC_map_lookup_elem);
    jump(BPF_JEQ, r0, 0, absent);
  }
  void place(int label) {
    if (labels_.size() <= static_cast<size_t>(label)) labels_.resize(label + 1);
    labels_[label] = insns_.size();
  }
  std::vector<bpf_insn> done() {
    for (const auto& f : fixups_) {
      insns_[f.at].off = static_cast<int16_t>(labels_[f.label] - f.at - 1);
    }
    return std::move(insns_);
  }

 private:
  struct Fixup {
    size_t at;
    int label;
  };
  std::vector<bpf_insn> insns_;
  std::vector<Fixup> fixups_;
  std::vector<size_t> labels_;
};

// r1 = skb; r6 the skb, r7 the slots, r8 the index's slot. Stack below r10: -8 the message's type
// and receiver index, -12 the slots' map key, -16 the endpoint key (address, then port at -12 and a
// zero at -10).
std::vector<bpf_insn> filter_program(int slots_fd, int endpoints_fd) {
  using P = Program;
  enum { kPass, kDrop };
  P p;
  p.mov(P::r6, P::r1);
  // A run the kernel coalesced holds more than one datagram: the receive looks at each.
  p.load32(P::r0, P::r6, offsetof(__sk_buff, gso_segs));
  p.jump(BPF_JGT, P::r0, 1, kPass);
  p.load32(P::r0, P::r6, offsetof(__sk_buff, len));
  p.jump(BPF_JLT, P::r0, kUdpHeader + wgproto::kMinMessageSize, kPass);
  // The message's first eight bytes (after the UDP header): type, then receiver index.
  p.load_bytes(kUdpHeader, -8, 8, kPass);
  p.load32(P::r0, P::r10, -8);
  p.add(BPF_ALU | BPF_END | BPF_TO_LE, P::r0, 0, 0, 32);
  p.jump(BPF_JNE, P::r0, wgproto::kTypeTransport, kPass);
  p.load32(P::r8, P::r10, -4);
  p.add(BPF_ALU | BPF_END | BPF_TO_LE, P::r8, 0, 0, 32);
  p.add(BPF_ALU | BPF_MUL | BPF_K, P::r8, 0, 0,
        static_cast<int32_t>(wgproto::kIndexSlotMultiplier));
  p.add(BPF_ALU | BPF_RSH | BPF_K, P::r8, 0, 0, 32 - wgproto::kIndexSlotBits);
  p.add(BPF_ALU64 | BPF_LSH | BPF_K, P::r8, 0, 0, 2);
  p.store_imm32(P::r10, -12, 0);
  p.lookup(slots_fd, -12, kPass);
  p.mov(P::r7, P::r0);
  p.add(BPF_ALU64 | BPF_ADD | BPF_X, P::r0, P::r8, 0, 0);
  p.load32(P::r0, P::r0, 0);
  p.jump(BPF_JNE, P::r0, 0, kPass);
  // No session holds the index: dropped, and counted when the source is a peer's endpoint.
  p.load_bytes(12, -16, 4, kDrop, /*network=*/true);  // the IPv4 source address
  p.load_bytes(0, -12, 2, kDrop);                     // the UDP source port
  p.store_imm16(P::r10, -10, 0);
  p.lookup(endpoints_fd, -16, kDrop);
  p.add_imm(P::r7, kCounterSlot * sizeof(uint32_t));
  p.mov(P::r1, 1);
  p.add(BPF_STX | BPF_ATOMIC | BPF_W, P::r7, P::r1, 0, BPF_ADD);
  p.place(kDrop);
  p.mov(P::r0, 0);
  p.exit();
  p.place(kPass);
  p.load32(P::r0, P::r6, offsetof(__sk_buff, len));
  p.exit();
  return p.done();
}

// The verifier's words after the last instruction it walked (its lines start with the
// instruction's number), without its closing statistics: " (why)", or nothing.
std::string verifier_reason(const std::string& log) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    if (end > start) lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  size_t from = lines.size();
  while (from > 0 && !std::isdigit(static_cast<unsigned char>(lines[from - 1][0]))) --from;
  std::string why;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].starts_with("processed ") || lines[i].starts_with("verification time")) continue;
    why += (why.empty() ? "" : "; ") + lines[i];
  }
  return why.empty() ? "" : " (" + why + ")";
}

Result<UniqueFd> load_program(const std::vector<bpf_insn>& insns) {
  // The kernel asks each program for its license; the helpers used here are open to any, so this
  // is the project's own (debian/copyright).
  static constexpr char kLicense[] = "unpublished";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<uint64_t>(insns.data());
  attr.insn_cnt = static_cast<uint32_t>(insns.size());
  attr.license = reinterpret_cast<uint64_t>(kLicense);
  std::strncpy(attr.prog_name, "vpn_index", sizeof attr.prog_name - 1);
  long fd = bpf(BPF_PROG_LOAD, attr);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // Refused: again with the verifier's log (not the first time: a log too small for a long
  // verification fails the load by itself), which says why.
  std::string text = failed("program");
  std::string log(65536, '\0');
  attr.log_buf = reinterpret_cast<uint64_t>(log.data());
  attr.log_size = static_cast<uint32_t>(log.size());
  attr.log_level = 1;
  fd = bpf(BPF_PROG_LOAD, attr);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  log.resize(std::strlen(log.c_str()));
  text += verifier_reason(log);
  return make_error(text);
}

}  // namespace

Result<std::unique_ptr<KernelIndexFilter>> KernelIndexFilter::attach(
    int udp_fd, std::shared_ptr<peer::PeerTable> peers) {
  std::unique_ptr<KernelIndexFilter> f(new KernelIndexFilter);
  // One value holding every slot and the counter, so that its mapping is the plain array the index
  // set writes (an array map lays each value out on eight bytes).
  auto slots = create_map(BPF_MAP_TYPE_ARRAY, 4, kSlotsBytes, 1, BPF_F_MMAPABLE, "vpn_slots");
  if (!slots) return slots.error();
  f->slots_map_ = std::move(slots).value();
  auto endpoints = create_map(BPF_MAP_TYPE_HASH, sizeof(EndpointKey), 1, kMaxEndpoints,
                              BPF_F_NO_PREALLOC, "vpn_endpoints");
  if (!endpoints) return endpoints.error();
  f->endpoints_map_ = std::move(endpoints).value();

  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t bytes = (kSlotsBytes + page - 1) / page * page;
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, f->slots_map_.get(), 0);
  if (mapped == MAP_FAILED) return make_error(failed("map mapping"));
  f->slots_ = static_cast<uint32_t*>(mapped);
  f->slots_bytes_ = bytes;

  auto program = load_program(filter_program(f->slots_map_.get(), f->endpoints_map_.get()));
  if (!program) return program.error();
  f->program_ = std::move(program).value();

  // The copies are complete before the first datagram meets the program.
  wgproto::mirror_live_slots(f->slots_);
  f->mirroring_ = true;
  f->peers_ = std::move(peers);
  f->peers_->observe_endpoints(f.get());
  const int prog = f->program_.get();
  if (::setsockopt(udp_fd, SOL_SOCKET, SO_ATTACH_BPF, &prog, sizeof prog) != 0) {
    return make_error(failed("attach"));  // the destructor stops the copies
  }
  f->udp_fd_ = udp_fd;
  return f;
}

KernelIndexFilter::~KernelIndexFilter() {
  if (udp_fd_ >= 0) {
    const int unused = 0;
    (void)::setsockopt(udp_fd_, SOL_SOCKET, SO_DETACH_BPF, &unused, sizeof unused);
  }
  if (peers_) peers_->observe_endpoints(nullptr);
  if (mirroring_) wgproto::mirror_live_slots(nullptr);
  if (slots_) ::munmap(slots_, slots_bytes_);
}

void KernelIndexFilter::fold_counts(Metrics& metrics) {
  const uint32_t now = std::atomic_ref(slots_[kCounterSlot]).load(std::memory_order_relaxed);
  const uint32_t fresh = now - counted_;  // the kernel's counter wraps; a tick sees far fewer
  counted_ = now;
  if (fresh != 0) metrics.decrypt_errors.fetch_add(fresh, std::memory_order_relaxed);
}

void KernelIndexFilter::added(const peer::Endpoint& e) {
  if (!e.is_v4()) return;  // the socket is IPv4
  EndpointKey key = endpoint_key(e);
  uint8_t one = 1;
  bpf_attr attr{};
  attr.map_fd = static_cast<uint32_t>(endpoints_map_.get());
  attr.key = reinterpret_cast<uint64_t>(&key);
  attr.value = reinterpret_cast<uint64_t>(&one);
  attr.flags = BPF_ANY;
  (void)bpf(BPF_MAP_UPDATE_ELEM, attr);  // full: junk from it is dropped uncounted
}

void KernelIndexFilter::removed(const peer::Endpoint& e) {
  if (!e.is_v4()) return;
  EndpointKey key = endpoint_key(e);
  bpf_attr attr{};
  attr.map_fd = static_cast<uint32_t>(endpoints_map_.get());
  attr.key = reinterpret_cast<uint64_t>(&key);
  (void)bpf(BPF_MAP_DELETE_ELEM, attr);
}

}  // namespace vpn::wireguard
