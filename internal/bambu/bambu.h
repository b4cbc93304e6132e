// Bambu Lab printers on the local network: their models, finding them
// (SSDP discovery), and opening and proving a connection to one (TLS with a
// certificate pin, MQTT login with the printer's access code). The watcher
// (watcher.h) keeps a printer connected and derives its status; print.h reads
// sliced files, plans, uploads and starts prints.
//
//   auto found = bambu::Discover(ctx8s);             // printers that announced themselves
//   auto p = bambu::Identify(ctx, host, code);        // a Printer ready to be saved, pinned
//   bambu::Watcher w(*p); std::jthread t([&] { w.Run(ctx); });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mqtt/mqtt.h"
#include "internal/net/tls.h"

namespace ovrin::bambu {

using base::Duration;
using base::Error;
using base::Result;

// A printer as the runner knows it (config.json stores the same six fields).
struct Printer {
  std::string Name;        // the user's name for it
  std::string Host;        // its address on the local network
  std::string Serial;      // also its certificate's common name and the middle of its topics
  std::string AccessCode;  // the MQTT and FTPS password (a secret)
  std::string Model;       // model code, may be empty
  std::string CertPin;     // lowercase hex SHA-256 of its certificate; empty: not pinned
  bool operator==(const Printer&) const = default;
};

// One row of the model table.
struct Model {
  std::string Code;      // the code the printer announces ("BL-P001")
  std::string Name;      // display name ("X1 Carbon")
  std::string StartURL;  // prefix of the uploaded file in the print command; empty: prints are not started
};

// One printer heard during discovery.
struct Found {
  std::string Host;
  std::string Serial;
  bambu::Model Model;
  std::string Name;  // as announced, else the model's display name
  bool LANOnly = false;
};

// The model of a printer: by its code (ignoring case) when given and known,
// else by its serial's prefix, else {code, "Bambu Lab printer", ""}.
Model ModelOf(std::string_view serial, std::string_view code);

// Ports and intervals; the defaults are the product's. Tests point them at peers.
struct Network {
  std::string mqttPort = "8883";
  std::string ftpsPort = "990";
  Duration dialLimit = std::chrono::seconds(10);
  Duration identifyLimit = std::chrono::seconds(20);
  Duration keepAlive = Duration::zero();  // zero: MQTT's default of 30 seconds
};

struct DiscoverOptions {
  int listenPort = 2021;  // where printers announce themselves
  int searchPort = 1990;  // where searches go
  std::string group = "239.255.255.250";
  // The search is sent again this often while listening: a printer's
  // unicast announcement to the shared port 2021 reaches only one of the
  // programs listening there, so its answer to a search is what counts.
  Duration searchEvery = std::chrono::seconds(2);
};

// Listens for printers until ctx ends, then returns them sorted by name.
// Fails with "cannot listen for printers on this network" when no socket
// could be opened. Any thread; blocks until ctx ends.
Result<std::vector<Found>> Discover(const base::Context& ctx, const DiscoverOptions& opts = {});

// One datagram as an announcement (NOTIFY or a search's answer) from sender,
// or nothing when it is not a printer's.
std::optional<Found> parseAnnouncement(std::string_view datagram, const std::string& sender);

// The 121-byte search datagram.
std::string searchDatagram();

// Turns an address and an access code into a complete, pinned Printer:
// within 20 seconds it reads the certificate (its common name is the serial,
// its SHA-256 the pin), then logs in over a pinned connection. Errors: "no
// printer answered at HOST: ...", "the device at that address does not say
// which printer it is", the access-code text, or the connection's error.
Result<Printer> Identify(const base::Context& ctx, const std::string& host, const std::string& accessCode,
                         const Network& net = {});

// The access code was refused at login.
const Error& RefusedAccessCode();

// Module-internal, open to the tests and the test peers.

// TLS settings for a printer (net/tls.h): the serial as server name (none
// when empty), the pin enforced when not empty; observer, when set, is handed
// the pin of every certificate seen. Fails a handshake with "the printer sent
// no certificate" or the certificate-changed text.
std::shared_ptr<net::TlsConfig> tlsConfig(const std::string& serial, const std::string& pin,
                                          std::function<void(const std::string&)> observer);
// A certificate's pin: the lowercase hexadecimal SHA-256 of its DER form.
std::string certPin(std::string_view der);

// A live MQTT client logged in to the printer over pinned TLS.
Result<std::shared_ptr<mqtt::Client>> connect(const base::Context& ctx, const Printer& p, const Network& net = {});

// 12 lowercase hexadecimal characters from 6 random bytes.
std::string randomID();

// "device/SERIAL/report" and "device/SERIAL/request".
std::string reportTopic(const std::string& serial);
std::string requestTopic(const std::string& serial);

}  // namespace ovrin::bambu
