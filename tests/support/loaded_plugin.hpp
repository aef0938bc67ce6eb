#pragma once
// The built plug-in library, loaded once per test process and kept until exit,
// so volumes and storages made through it may live in any test.

#include <memory>

#include <nlohmann/json.hpp>

#include "host/interface.hpp"
#include "host/loader.hpp"
#include "model/zresult.hpp"

namespace kb::test {

// Aborts the test binary when the library cannot be loaded: a build fault.
const host::PluginLibrary& loaded_plugin();

// `create_volume` of the loaded library with these volume properties.
Result<std::unique_ptr<host::Volume>> create_loaded_volume(nlohmann::json properties);

}  // namespace kb::test
