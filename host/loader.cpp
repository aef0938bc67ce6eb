/*
 * Opens a shared library with dlopen, resolves the one exported factory symbol and hands both to a
 * single owner. That owner can be moved but not copied, and it closes the handle when it is
 * destroyed or overwritten.
 */
#include "host/loader.hpp"

#include <dlfcn.h>

#include <utility>

namespace kb::host {
namespace {

// dlerror() clears the message it returns, so each failure can be read once.
std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<PluginLibrary> PluginLibrary::open(const std::string& path) {
  dlerror();  // drop any stale error
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return KB_FAIL("Could not load the storage plug-in {}: {}", path, last_dl_error());
  }
  dlerror();
  void* symbol = dlsym(handle, kCreateVolumeSymbol);
  if (symbol == nullptr) {
    // Taken before dlclose, which may replace the pending message.
    std::string reason = last_dl_error();
    dlclose(handle);
    return KB_FAIL("The storage plug-in {} does not export `{}`: {}", path, kCreateVolumeSymbol,
                   reason);
  }
  return PluginLibrary(path, handle, reinterpret_cast<CreateVolumeFn>(symbol));
}

// A moved-from object holds a null handle, so its destructor closes nothing.
PluginLibrary::PluginLibrary(PluginLibrary&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      create_volume_(std::exchange(other.create_volume_, nullptr)) {}

PluginLibrary& PluginLibrary::operator=(PluginLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    create_volume_ = std::exchange(other.create_volume_, nullptr);
  }
  return *this;
}

PluginLibrary::~PluginLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace kb::host
