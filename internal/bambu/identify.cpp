/*
 * Finds out which printer answers at an address and opens logged-in MQTT connections to it.
 * Identify makes two connections: the first handshake, with no pin to compare, yields the
 * certificate's pin and common name, and the second goes through connect with that pin, logs in
 * and tries a subscription. The common name serves as the serial number, which ModelOf turns into
 * a model and which also forms the MQTT topics. Both dials get their certificate check from
 * tlsConfig.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "internal/bambu/bambu.h"
#include "internal/base/crypto.h"
#include "internal/base/errtext.h"
#include "internal/base/text.h"

namespace ovrin::bambu {

using base::Fail;

namespace {

struct Row {
  const char* prefix;
  Model model;
};

// Each row holds a serial prefix, then the model's code, name and start URL. An empty start URL
// makes Status::Plan report the model as one that can only be watched. No two prefixes are equal
// and all have three characters, so the order of rows does not affect a lookup.
const std::array<Row, 14>& table() {
  static const std::array<Row, 14> rows = {{
      {"00M", {"BL-P001", "X1 Carbon", "file:///sdcard/"}},
      {"00W", {"BL-P002", "X1", "file:///sdcard/"}},
      {"03W", {"C13", "X1E", "file:///sdcard/"}},
      {"01S", {"C11", "P1P", "file:///sdcard/"}},
      {"01P", {"C12", "P1S", "file:///sdcard/"}},
      {"030", {"N1", "A1 mini", "file:///sdcard/"}},
      {"039", {"N2S", "A1", "file:///sdcard/"}},
      {"22E", {"N7", "P2S", "ftp:///"}},
      {"093", {"O1S", "H2S", "ftp:///"}},
      {"094", {"O1D", "H2D", ""}},
      {"239", {"O1E", "H2D Pro", ""}},
      {"31B", {"O1C2", "H2C", ""}},
      {"20P", {"N6", "X2D", ""}},
      {"26A", {"N9", "A2L", ""}},
  }};
  return rows;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// A known code wins over the serial. An unknown code falls through to the prefix: serial
// "03000000000000" with code "XYZ" gives the A1 mini. When neither matches, the given code is kept
// beside a generic name, which Status::Plan relies on to spot unknown models.
Model ModelOf(std::string_view serial, std::string_view code) {
  if (!code.empty())
    for (auto& r : table())
      if (base::EqualFoldASCII(r.model.Code, code)) return r.model;
  // The prefixes are upper case, so "01s00c..." has to be raised before it can match "01S".
  std::string s = upper(serial);
  for (auto& r : table())
    if (base::StartsWith(s, r.prefix)) return r.model;
  return Model{std::string(code), "Bambu Lab printer", ""};
}

std::string reportTopic(const std::string& serial) { return "device/" + serial + "/report"; }
std::string requestTopic(const std::string& serial) { return "device/" + serial + "/request"; }

// Six bytes give 12 hexadecimal digits. It makes the MQTT client ID differ between connections,
// since a broker drops an existing session when another client arrives with the same ID.
std::string randomID() { return base::Hex(base::RandomBytes(6)); }

std::string certPin(std::string_view der) { return base::Hex(base::Sha256(der)); }

// The printer's certificate is self-signed, so the chain and the host name
// are not checked; its pin is, after every handshake.
std::shared_ptr<net::TlsConfig> tlsConfig(const std::string& serial, const std::string& pin,
                                          std::function<void(const std::string&)> observer) {
  // The lambda owns its copies of pin and observer, because the configuration outlives this call.
  auto verify = [pin, observer = std::move(observer)](std::string_view der) -> Result<void> {
    if (der.empty()) return Fail("the printer sent no certificate");
    std::string seen = certPin(der);
    // An empty pin accepts whichever certificate is presented; Identify depends on that for its
    // first contact.
    if (!pin.empty() && seen != pin)
      return Fail(
          "the printer at this address is not the one that was added (its certificate changed); remove it and add "
          "it again");
    // Runs after the pin comparison, so a refused certificate never reaches the observer.
    if (observer) observer(seen);
    return base::Ok();
  };
  return net::TlsConfig::Client({.serverName = serial, .verify = std::move(verify), .sessions = 8});
}

// One shared instance, so that callers can recognise this case with base::Is instead of comparing
// text.
const Error& RefusedAccessCode() {
  static const Error e(
      "the printer refused the access code; it changes when LAN Only mode is turned on or off, so check it on the "
      "printer's screen");
  return e;
}

Result<std::shared_ptr<mqtt::Client>> connect(const base::Context& ctx, const Printer& p, const Network& network) {
  base::errtext::KeepSecret(p.AccessCode);
  auto conn = net::DialTls(ctx, p.Host, network.mqttPort, tlsConfig(p.Serial, p.CertPin, nullptr), network.dialLimit);
  if (!conn) return Fail(conn.error());
  auto c = mqtt::Connect(ctx, std::move(*conn), "ovrin-" + randomID(), "bblp", p.AccessCode, network.keepAlive);
  // Only a bad login is reworded; other MQTT errors reach the caller as they are.
  if (!c && base::Is(c.error(), mqtt::BadLogin())) return Fail(RefusedAccessCode());
  return c;
}

Result<Printer> Identify(const base::Context& ctx, const std::string& host, const std::string& accessCode,
                         const Network& network) {
  // One time budget covers both connections and the subscription. Each return below calls cancel
  // first.
  auto [ictx, cancel] = base::WithTimeout(ctx, network.identifyLimit);
  std::string pin;
  // The observer writes to the local pin during the handshake, so pin is filled in once DialTls
  // has succeeded. The connection is released before pin goes out of scope.
  auto first = net::DialTls(ictx, host, network.mqttPort,
                            tlsConfig("", "", [&pin](const std::string& seen) { pin = seen; }), network.dialLimit);
  if (!first) {
    cancel();
    return Fail(Error(fmt::format("no printer answered at {}: {}", host, first.error().Text()), first.error()));
  }
  // Must be read before the reset on the next line, which destroys the connection.
  std::string serial = (*first)->PeerCommonName();
  first->reset();
  if (serial.empty()) {
    cancel();
    return Fail("the device at that address does not say which printer it is");
  }
  Printer p{.Host = host, .Serial = serial, .AccessCode = accessCode, .CertPin = pin};
  // Uses the pin just seen, so a different certificate on the second connection is refused.
  auto client = connect(ictx, p, network);
  if (!client) {
    cancel();
    return Fail(client.error());
  }
  // The outcome is kept while the client is closed and the context cancelled, so cleanup is the
  // same for success and failure.
  auto sub = (*client)->Subscribe(reportTopic(serial));
  (*client)->Close();
  cancel();
  if (!sub) return Fail(sub.error());
  Model m = ModelOf(serial, "");
  p.Name = m.Name;
  p.Model = m.Code;
  return p;
}

}  // namespace ovrin::bambu
