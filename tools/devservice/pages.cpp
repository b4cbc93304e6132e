// The few browser pages a developer needs with `scripts/run`: the pairing page
// the runner opens ("/pair?code=…"), and the task list ("/app/tasks") with a
// form to send a task and buttons to answer permission questions. Forms post
// back here (application/x-www-form-urlencoded) and are redirected.
#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "tools/devservice/impl.h"
#include "tools/devservice/wire.h"

namespace ovrin::devservice {

namespace {

std::string esc(std::string_view s) {
  std::string out;
  for (char c : base::ValidUTF8(s)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Answer page(std::string_view title, const std::string& content) {
  return Answer{200,
                fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title>"
                            "<style>body{{font:15px system-ui;margin:2em;max-width:60em}}pre{{white-space:pre-wrap;"
                            "background:#f4f4f4;padding:.5em}}td,th{{text-align:left;padding:.2em .6em;vertical-align:top}}"
                            "</style></head><body><h1>{0}</h1>{1}</body></html>",
                            esc(title), content),
                "text/html; charset=utf-8"};
}

Answer redirect(const std::string& to) { return Answer{303, "", "text/plain", {{"Location", to}}}; }

std::string form(const Incoming& in, std::string_view key) { return wire::QueryValue(in.body, key).value_or(""); }

}  // namespace

Answer Service::Impl::pageLocked(const Incoming& in) {
  if (in.path == "/" && in.method == "GET") return redirect("/app/tasks");

  if (in.path == "/pair" && in.method == "GET") {
    std::string code = wire::QueryValue(in.query, "code").value_or("");
    for (auto& p : pairings) {
      if (p.user_code != code) continue;
      if (p.state != PairingEntry::Waiting || base::Clock::now() > p.expires)
        return page("Pairing", "<p>This pairing is not waiting any more.</p><p><a href=\"/app/tasks\">Tasks</a></p>");
      return page("Pair a machine",
                  fmt::format("<p>Pair <b>{}</b> ({}) with {}?</p><p>Code: <b>{}</b></p>"
                              "<form method=post action=/pair><input type=hidden name=code value=\"{}\">"
                              "<button name=answer value=confirm>Pair</button> "
                              "<button name=answer value=decline>Decline</button></form>",
                              esc(p.name), esc(p.platform), esc(opt.account), esc(code), esc(code)));
    }
    return page("Pairing", "<p>No such pairing.</p>");
  }
  if (in.path == "/pair" && in.method == "POST") {
    bool ok = confirmLocked(form(in, "code"), form(in, "answer") == "confirm");
    return page("Pairing", ok ? "<p>Done. <a href=\"/app/tasks\">Tasks</a></p>" : "<p>This pairing is not waiting any more.</p>");
  }

  if (in.path == "/app/tasks" && in.method == "GET") {
    std::string html = "<h2>Send a task</h2><form method=post action=/app/tasks><p><select name=machine>";
    for (auto& [id, m] : machines)
      if (!m.revoked) html += fmt::format("<option value={}>{}</option>", id, esc(m.name));
    html +=
        "</select> folder <input name=folder> agent <input name=program placeholder=claude></p>"
        "<p><textarea name=prompt rows=4 cols=80></textarea></p><p><button>Send</button></p></form>";
    std::string questions;
    for (auto& [id, a] : approvals) {
      if (a.status != "pending") continue;
      questions += fmt::format(
          "<tr><td>task {}</td><td>{}</td><td><pre>{}</pre></td><td><form method=post action=/app/approvals>"
          "<input type=hidden name=id value={}><button name=approve value=1>Allow</button> "
          "<button name=approve value=0>Deny</button></form></td></tr>",
          a.task, esc(a.tool), esc(base::Clip(a.input, 2000)), a.id);
    }
    if (!questions.empty()) html += "<h2>Questions</h2><table>" + questions + "</table>";
    html += "<h2>Tasks</h2><table><tr><th>id</th><th>prompt</th><th>state</th><th>events</th></tr>";
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
      const TaskRecord& r = it->second.rec;
      std::string state = r.outcome ? r.outcome->Status : r.stop ? "stopping" : r.claimed ? "running" : "queued";
      std::string events;
      for (auto& e : r.events) events += fmt::format("[{}] {}\n", e.Kind, base::Clip(e.Body, 300));
      if (r.outcome) events += base::Clip(r.outcome->Result + r.outcome->Error, 2000);
      std::string stop = r.outcome ? ""
                                   : fmt::format("<form method=post action=/app/stop><input type=hidden name=id value={}>"
                                                 "<button>Stop</button></form>",
                                                 r.task.ID);
      html += fmt::format("<tr><td>{}</td><td>{}</td><td>{}{}</td><td><pre>{}</pre></td></tr>", r.task.ID,
                          esc(base::Clip(r.task.Prompt, 500)), esc(state), stop, esc(events));
    }
    return page("Tasks", html + "</table>");
  }
  if (in.path == "/app/tasks" && in.method == "POST") {
    int64_t mid = 0;
    std::string ms = form(in, "machine");
    std::from_chars(ms.data(), ms.data() + ms.size(), mid);
    auto m = machines.find(mid);
    std::string prompt(base::TrimSpace(form(in, "prompt")));
    if (m == machines.end() || m->second.revoked || prompt.empty()) return redirect("/app/tasks");
    api::Task t;
    t.Prompt = prompt;
    t.Folder = std::string(base::TrimSpace(form(in, "folder")));
    t.Program = std::string(base::TrimSpace(form(in, "program")));
    enqueueLocked(mid, t);
    return redirect("/app/tasks");
  }
  if (in.path == "/app/approvals" && in.method == "POST") {
    int64_t id = 0;
    std::string s = form(in, "id");
    std::from_chars(s.data(), s.data() + s.size(), id);
    answerLocked(id, form(in, "approve") == "1");
    return redirect("/app/tasks");
  }
  if (in.path == "/app/stop" && in.method == "POST") {
    int64_t id = 0;
    std::string s = form(in, "id");
    std::from_chars(s.data(), s.data() + s.size(), id);
    auto t = tasks.find(id);
    if (t != tasks.end()) {
      t->second.rec.stop = true;
      dirty = true;
    }
    return redirect("/app/tasks");
  }
  return Answer{404, "not found\n", "text/plain"};
}

}  // namespace ovrin::devservice
