// The files of the web pages (tools/devservice/web), compiled into the service
// so that it serves them from memory and needs nothing beside its executable.
#pragma once

#include <string_view>
#include <vector>

namespace ovrin::devservice {

struct Asset {
  std::string_view name;   // the file's name, "tasks.js"
  std::string_view bytes;  // its content
};

// Every file, sorted by name.
const std::vector<Asset>& Assets();

}  // namespace ovrin::devservice
