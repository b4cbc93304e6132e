#include "internal/terminal/control.h"

#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"

namespace ovrin::terminal {

using json = nlohmann::ordered_json;

std::string EncodeControl(const Control& c) {
  json j = {{"type", c.Type}};
  if (c.Cols != 0) j["cols"] = c.Cols;
  if (c.Rows != 0) j["rows"] = c.Rows;
  if (c.Focused) j["focused"] = true;
  if (!c.State.empty()) j["state"] = c.State;
  if (!c.Message.empty()) j["message"] = c.Message;
  if (c.ExitCode) j["exit_code"] = *c.ExitCode;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Control> DecodeControl(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Control c;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto u16 = [&](const char* key, uint16_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer() || *it < 0 || *it > 65535) return false;
    out = it->get<uint16_t>();
    return true;
  };
  auto it = j.find("focused");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    c.Focused = it->get<bool>();
  }
  it = j.find("exit_code");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    c.ExitCode = it->get<int64_t>();
  }
  if (!str("type", c.Type) || !u16("cols", c.Cols) || !u16("rows", c.Rows) || !str("state", c.State) ||
      !str("message", c.Message)) {
    return std::nullopt;
  }
  return c;
}

base::Result<Record> Channel::Read(const base::Context& ctx, base::Clock::time_point deadline) {
  auto msg = conn_.Read(ctx, deadline);
  if (!msg) return base::Fail(msg.error());
  return in_.Open(msg->data);
}

base::Result<void> Channel::Write(uint8_t kind, std::string_view payload) {
  base::MutexLock l(mu_);
  auto deadline = base::Clock::now() + writeLimit_;
  return out_.SealEach(kind, payload, sealed_, [&](std::string_view msg) { return conn_.SendBinary(msg, deadline); });
}

void Channel::Say(const Control& c) { (void)Write(kControl, EncodeControl(c)); }

}  // namespace ovrin::terminal
