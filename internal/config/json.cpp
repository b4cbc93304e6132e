// config.json's format. Keys follow the records' field order; "away",
// "printers", "model" and "cert_pin" are left out when empty. Decoding lays
// the file onto the default record, so a missing key keeps its default; a key
// of the wrong type makes the whole file unreadable rather than half-read.

#include "internal/base/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/errtext.h"
#include "internal/config/config.h"

namespace ovrin::config {

using base::Fail;
using base::Result;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Nesting deeper than this is no configuration; refusing it early keeps a
// hostile file from costing much memory.
constexpr int kMaxDepth = 16;

struct TypeError {
  std::string text;
};

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    case json::value_t::binary: return "binary data";
    case json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

[[noreturn]] void wrongType(const std::string& where, const json& v, std::string_view want) {
  throw TypeError{fmt::format("{} is {}, not {}", where, kindOf(v), want)};
}

// A present key replaces the value; null leaves it as it is.
void readText(const json& obj, const char* key, const std::string& where, std::string& out) {
  if (auto fault = base::json::Read(obj, key, out, where)) throw TypeError{*fault};
}

void readFlag(const json& obj, const char* key, const std::string& where, bool& out) {
  if (auto fault = base::json::Read(obj, key, out, where)) throw TypeError{*fault};
}

// A present list replaces the whole list (null empties it); each element is
// laid onto an empty record.
template <class T, class Fn>
void readList(const json& obj, const char* key, std::vector<T>& out, Fn element) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  out.clear();
  if (it->is_null()) return;
  if (!it->is_array()) wrongType(key, *it, "a list");
  for (size_t i = 0; i < it->size(); ++i) {
    const json& v = (*it)[i];
    std::string where = fmt::format("{}[{}].", key, i);
    T rec{};
    if (!v.is_null()) {
      if (!v.is_object()) wrongType(where.substr(0, where.size() - 1), v, "an object");
      element(v, where, rec);
    }
    out.push_back(std::move(rec));
  }
}

}  // namespace

Result<std::string> Encode(const Config& cfg) {
  ordered_json j = ordered_json::object();
  j["server"] = cfg.Server;
  j["token"] = cfg.Token;
  j["name"] = cfg.Name;
  j["account"] = cfg.Account;
  ordered_json folders = ordered_json::array();
  for (const auto& f : cfg.Folders) folders.push_back({{"name", f.Name}, {"path", f.Path}});
  j["folders"] = std::move(folders);
  if (!cfg.Away.empty()) {
    ordered_json away = ordered_json::array();
    for (const auto& p : cfg.Away) {
      away.push_back({{"server", p.Server}, {"token", p.Token}, {"name", p.Name}, {"account", p.Account}});
    }
    j["away"] = std::move(away);
  }
  j["terminals"] = cfg.Terminals;
  if (!cfg.Printers.empty()) {
    ordered_json printers = ordered_json::array();
    for (const auto& p : cfg.Printers) {
      ordered_json o = {{"name", p.Name}, {"host", p.Host}, {"serial", p.Serial}, {"access_code", p.AccessCode}};
      if (!p.Model.empty()) o["model"] = p.Model;
      if (!p.CertPin.empty()) o["cert_pin"] = p.CertPin;
      printers.push_back(std::move(o));
    }
    j["printers"] = std::move(printers);
  }
  try {
    // Strict: a text that is not UTF-8 is refused rather than silently altered
    // (a changed folder path would point somewhere else).
    return j.dump(2) + "\n";
  } catch (const json::exception& e) {
    return Fail("the configuration cannot be written: " + base::errtext::JSON(e));
  }
}

Result<Config> Decode(std::string_view text) {
  json j;
  try {
    j = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw TypeError{"the JSON is nested too deeply"};
      return true;
    });
  } catch (const json::exception& e) {
    // Where and what kind of fault only: the parser's own message quotes the
    // text it read, which is the token or an access code as often as not.
    return Fail(base::errtext::JSON(e));
  } catch (const TypeError& e) {
    return Fail(e.text);
  }
  Config cfg;
  if (j.is_null()) return cfg;
  try {
    if (!j.is_object()) wrongType("the file", j, "an object");
    readText(j, "server", "", cfg.Server);
    readText(j, "token", "", cfg.Token);
    readText(j, "name", "", cfg.Name);
    readText(j, "account", "", cfg.Account);
    readList(j, "folders", cfg.Folders, [](const json& v, const std::string& where, config::Folder& f) {
      readText(v, "name", where, f.Name);
      readText(v, "path", where, f.Path);
    });
    readList(j, "away", cfg.Away, [](const json& v, const std::string& where, Pairing& p) {
      readText(v, "server", where, p.Server);
      readText(v, "token", where, p.Token);
      readText(v, "name", where, p.Name);
      readText(v, "account", where, p.Account);
    });
    readFlag(j, "terminals", "", cfg.Terminals);
    readList(j, "printers", cfg.Printers, [](const json& v, const std::string& where, config::Printer& p) {
      readText(v, "name", where, p.Name);
      readText(v, "host", where, p.Host);
      readText(v, "serial", where, p.Serial);
      readText(v, "access_code", where, p.AccessCode);
      readText(v, "model", where, p.Model);
      readText(v, "cert_pin", where, p.CertPin);
    });
  } catch (const TypeError& e) {
    return Fail(e.text);
  }
  return cfg;
}

}  // namespace ovrin::config
