// The cluster credit link's field parser on frames from a known peer: the first byte picks clear
// fields from a keyless peer at its own host (0), fields inside encrypted data under a fixed key
// with a valid MAC (1), or a whole frame as it came off the wire, unauthenticated (2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "policy/quorix-int.h"

namespace {

// Each input becomes one frame handed to zq_handle_message on a link that is built once and kept,
// so what one input changes there can affect later ones. Modes 0 and 1 put the same ME field in
// front; mode 2 passes the bytes through unchanged.
constexpr const char *kPeer = "tcp://127.0.0.1:1";
const uint8_t kKeyIn[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kKeyOut[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero, so the kernel picks an unused port at bind; getsockname must read it
  // before close.
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

quorix_t *link_once() {
  // The static runs its initialiser once; if zq_init gives null, that is kept too and every input
  // returns early.
  static quorix_t *zq = [] {
    zq_set_timing(3600000, 3600000, 3600000, 3600000);
    quorix_t *l = zq_init(("127.0.0.1:" + std::to_string(free_port())).c_str(), 1, nullptr);
    if (l) {
      zq_contact(l, "127.0.0.1:1");
      zq_test_set_keys(l, kPeer, kKeyIn, kKeyOut);
    }
    return l;
  }();
  return zq;
}

std::string me_field() {
  // The peer's address, its terminating NUL, then four bytes of id in host byte order.
  std::string d = std::string(kPeer) + std::string(1, '\0');
  const uint32_t id = 2;
  d.append(reinterpret_cast<const char *>(&id), 4);
  std::string f;
  zq_put_field(f, ZQ_FIELD_ME, d);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  quorix_t *zq = link_once();
  if (!zq || size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
  nng_sockaddr from = {};
  from.s_in.sa_family = NNG_AF_INET;
  from.s_in.sa_addr = htonl(INADDR_LOOPBACK);
  std::string frame;
  switch (data[0] % 3) {
    case 0:
      frame = std::string(1, '\0') + me_field();
      frame.append(body);
      break;
    case 1: {
      const uint32_t p = static_cast<uint32_t>(body.size());
      // Four length bytes, the body and at least one zero, in whole 16-byte blocks: a body of 11
      // gives 31 / 16 * 16 = 16, one of 12 gives 32.
      std::string block((body.size() + 20) / 16 * 16, '\0');
      memcpy(block.data(), &p, 4);
      memcpy(block.data() + 4, body.data(), body.size());
      const uint8_t iv[16] = {};
      std::string cipher;
      if (zq_aes_cbc(1, kKeyIn, iv, block, &cipher) != 0) return 0;
      uint8_t digest[32];
      zq_sha256(kKeyIn, 16, digest);
      frame = std::string(1, '\3') + me_field();
      zq_put_field(frame, ZQ_FIELD_SENDER_AES_DIGEST,
                   std::string_view(reinterpret_cast<char *>(digest), 32));
      zq_put_field(frame, ZQ_FIELD_AES_INIT_VECTOR,
                   std::string_view(reinterpret_cast<const char *>(iv), 16));
      zq_put_field(frame, ZQ_FIELD_ENCRYPTED_DATA, cipher);
      uint8_t mac[32];
      // The MAC covers all fields so far, so it is computed before its own field is appended.
      zq_mac(kKeyIn, frame, mac);
      zq_put_field(frame, ZQ_FIELD_MAC, std::string_view(reinterpret_cast<char *>(mac), 32));
      break;
    }
    default:
      // An empty body gives a frame of zero length.
      frame.assign(body);
      break;
  }
  zq_handle_message(zq, reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), &from);
  return 0;
}
