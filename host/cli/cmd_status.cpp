// status: what each volume and storage reports to the storage manager.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/cli/commands.hpp"

namespace kb::cli {

ExitCode run_status(Session& session, const CommandArgs& /*args*/) {
  nlohmann::json out = nlohmann::json::object();
  out["volumes"] = nlohmann::json::object();
  for (const auto& v : session.volumes()) out["volumes"][v.id] = v.volume->get_admin_status();
  out["storages"] = nlohmann::json::object();
  for (const auto& s : session.storages()) out["storages"][s.name] = s.storage->get_admin_status();
  for (const auto& f : session.failed_storages()) out["storages"][f.name] = {{"error", f.error}};
  // A storage's error may hold a server's body in any bytes: replaced, not thrown on.
  fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  return ExitCode::Ok;
}

}  // namespace kb::cli
