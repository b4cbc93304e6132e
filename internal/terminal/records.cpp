#include "internal/terminal/records.h"

namespace ovrin::terminal {

std::string Salt(std::string_view viewerPublic, std::string_view machinePublic) {
  std::string material = "ovrin-terminal-1";
  material.append(viewerPublic);
  material.append(machinePublic);
  return base::Sha256(material);
}

base::Result<Keys> DeriveKeys(const base::P256& machine, std::string_view viewerPublic) {
  auto secret = machine.Agree(viewerPublic);
  if (!secret) return base::Fail(secret.error());
  std::string salt = Salt(viewerPublic, machine.Public());
  auto viewer = base::Hkdf(*secret, salt, "viewer", 32);
  if (!viewer) return base::Fail(viewer.error());
  auto mine = base::Hkdf(*secret, salt, "machine", 32);
  if (!mine) return base::Fail(mine.error());
  auto v = base::Aead::New(*viewer);
  if (!v) return base::Fail(v.error());
  auto m = base::Aead::New(*mine);
  if (!m) return base::Fail(m.error());
  return Keys{std::move(*v), std::move(*m)};
}

const base::Error& Changed() {
  static const base::Error e("a message was changed on its way");
  return e;
}

std::string Sealer::NextNonce() {
  std::string nonce(base::Aead::kNonce, '\0');
  for (int i = 0; i < 8; ++i) nonce[4 + i] = char((next_ >> (56 - 8 * i)) & 0xFF);
  ++next_;
  return nonce;
}

void Sealer::sealInto(uint8_t kind, std::string_view payload, std::string& out) {
  std::string nonce = NextNonce();
  char head = char(kind);
  // A run of full records keeps out at its size: nothing to clear or fill.
  out.resize(1 + payload.size() + base::Aead::kTag);
  if (!aead_.SealTo(nonce, std::string_view(&head, 1), payload, out.data())) out.clear();
}

std::string Sealer::Seal(uint8_t kind, std::string_view payload) {
  std::string out;
  sealInto(kind, payload, out);
  return out;
}

base::Result<void> Sealer::SealEach(uint8_t kind, std::string_view payload, std::string& out,
                                    base::FunctionRef<base::Result<void>(std::string_view)> send) {
  do {
    size_t n = std::min(payload.size(), kMaxRecord);
    sealInto(kind, payload.substr(0, n), out);
    if (auto r = send(out); !r) return r;
    payload.remove_prefix(n);
  } while (!payload.empty());
  return base::Ok();
}

std::vector<std::string> Sealer::SealAll(uint8_t kind, std::string_view payload) {
  std::vector<std::string> all;
  std::string out;
  (void)SealEach(kind, payload, out, [&](std::string_view msg) -> base::Result<void> {
    all.emplace_back(msg);
    return base::Ok();
  });
  return all;
}

base::Result<Record> Sealer::Open(std::string_view message) {
  std::string nonce = NextNonce();
  Record rec;
  if (!aead_.Open(nonce, message, &rec.kind, rec.payload)) return base::Fail(Changed());
  return rec;
}

}  // namespace ovrin::terminal
