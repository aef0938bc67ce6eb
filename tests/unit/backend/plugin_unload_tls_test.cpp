// A router unloads a plug-in and keeps running, TLS contexts of its own
// included: what the plug-in registered with OpenSSL must not call into its
// unmapped code afterwards.

#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "host/host_runtime.hpp"
#include "host/loader.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/test_ca.hpp"

namespace kb::test {
namespace {

// Makes one storage over TLS through a freshly loaded plug-in, unloads it,
// then frees a TLS context as any other part of the process may.
int use_tls_then_unload(const TestCa& ca) {
  FakeStoreServer server(FakeTlsIdentity{ca.server_cert.string(), ca.server_key.string()});
  {
    auto library = host::PluginLibrary::open(KB_PLUGIN_PATH);
    if (!library) return 10;
    host::VolumeConfig volume_config{.name = "s3"};
    volume_config.properties = {{"url", server.endpoint()},
                                {"region", "us-east-1"},
                                {"tls", {{"root_ca_certificate", ca.ca_cert.string()}}}};
    auto volume = library->create_volume()(std::move(volume_config));
    if (!volume) return 11;
    {
      host::HostRuntime runtime(2);
      auto storage = runtime.run((*volume)->create_storage(make_storage_config(
          "demo/**", {{"bucket", "bkt"}, {"private", {{"access_key", "AKID"}, {"secret_key", "secret"}}}},
          std::string("demo"))));
      if (!storage) {
        std::fprintf(stderr, "%s\n", storage.error().to_string().c_str());
        return 12;
      }
    }
    if (server.request_count() == 0) return 13;
  }
  if (dlopen(KB_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr) std::fprintf(stderr, "the plug-in stays mapped\n");
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
  return 0;
}

TEST(PluginUnloadTls, TlsContextsFreedAfterThePluginIsUnloadedDoNotCallIntoIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, the plug-in not yet loaded
  auto ca = make_test_ca("unload-tls");
  ASSERT_TRUE(ca) << "openssl could not make the test authority";
  EXPECT_EXIT(std::_Exit(use_tls_then_unload(*ca)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kb::test
