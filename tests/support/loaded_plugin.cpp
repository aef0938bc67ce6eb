/*
 * Opens the plug-in library on first use and makes volumes through its factory function.
 */
#include "tests/support/loaded_plugin.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace kb::test {

const host::PluginLibrary& loaded_plugin() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // later callers get the same object.
  static const host::PluginLibrary library = [] {
    auto lib = host::PluginLibrary::open(KB_PLUGIN_PATH);
    if (!lib) {
      fmt::print(stderr, "cannot load {}: {}\n", KB_PLUGIN_PATH, lib.error());
      std::abort();
    }
    return std::move(*lib);
  }();
  return library;
}

Result<std::unique_ptr<host::Volume>> create_loaded_volume(nlohmann::json properties) {
  host::VolumeConfig config;
  config.name = "s3";
  config.properties = std::move(properties);
  return loaded_plugin().create_volume()(std::move(config));
}

}  // namespace kb::test
