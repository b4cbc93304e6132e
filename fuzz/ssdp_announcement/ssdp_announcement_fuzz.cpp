// Datagrams heard on the printers' discovery ports, as announcements.
#include <arpa/inet.h>

#include "fuzz/support.h"
#include "internal/bambu/bambu.h"
#include "internal/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovrin;
  // A longer datagram is judged by its first 4096 bytes alone.
  std::string_view in = fuzz::Text(data, std::min<size_t>(size, 4096));
  auto f = bambu::parseAnnouncement(in, "192.168.1.9");
  // A refusal is a fine outcome; the checks below bind only announcements that were accepted.
  if (!f) return 0;
  OVRIN_CHECK(!f->Serial.empty() && base::TrimSpace(f->Serial) == f->Serial, "serial {}", base::Quote(f->Serial));
  unsigned char buf[16];
  // The host must be a literal address, never a name. Sixteen bytes hold an IPv6 address, the
  // larger form inet_pton writes.
  OVRIN_CHECK(inet_pton(AF_INET, f->Host.c_str(), buf) == 1 || inet_pton(AF_INET6, f->Host.c_str(), buf) == 1,
              "host {}", base::Quote(f->Host));
  OVRIN_CHECK(!f->Name.empty(), "no name for {}", base::Quote(f->Serial));
  return 0;
}
