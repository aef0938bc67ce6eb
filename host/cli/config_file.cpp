/*
 * Turns the JSON5 text of a configuration into a HostConfig, or into one error that names the file
 * and the place. load_host_config reads the bytes and hands them to parse_host_config, which
 * checks the root, collects the volumes and then reads each storage through a StorageReader.
 * Volumes have to come first, because a storage's volume id is looked up among the ids gathered
 * from them. The first error ends the work without a partial result, while unknown entries at the
 * root or in a storage only add warnings.
 */
#include "host/cli/config_file.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/cli/file_read.hpp"
#include "host/cli/json5.hpp"

namespace kb::cli {
namespace {

using nlohmann::json;

std::unexpected<Error> config_error(const std::string& text) { return plain_error(text); }

// The words complete messages of the form 'must be ..., not ...'. The library's signed, unsigned
// and floating types all end in the default case.
const char* kind_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// Reads one storage entry. It holds only references, so it must not outlive the caller's strings,
// id set and warning list; through the last of these even the const read() can add warnings.
struct StorageReader {
  const std::string& file;
  const std::string& name;
  const std::set<std::string>& volume_ids;
  std::vector<std::string>& warnings;

  std::string where(const char* property) const {
    return fmt::format("{}: storage '{}': property '{}'", file, name, property);
  }

  // The property must be present, since at() throws when it is missing; read() tests contains()
  // before each call.
  Result<OwnedKeyExpr> key_expr_property(const json& obj, const char* property) const {
    const json& v = obj.at(property);
    if (!v.is_string()) {
      return config_error(fmt::format("{}: must be a key expression string, not {}", where(property),
                                      kind_name(v)));
    }
    auto ke = OwnedKeyExpr::try_from(v.get<std::string>());
    if (!ke) return config_error(fmt::format("{}: {}", where(property), ke.error().to_string()));
    return *ke;
  }

  Result<host::StorageConfig> read(const json& obj) const {
    if (!obj.is_object()) {
      return config_error(fmt::format("{}: storage '{}': must be an object, not {}", file, name,
                                      kind_name(obj)));
    }
    static const std::set<std::string> known = {"key_expr", "strip_prefix", "complete", "volume"};
    // A misspelt optional property is therefore not an error: 'complet' leaves complete at false,
    // and only the warning tells.
    for (const auto& [k, _] : obj.items()) {
      if (!known.contains(k)) {
        warnings.push_back(fmt::format("{}: storage '{}': unknown property '{}' ignored", file, name, k));
      }
    }
    if (!obj.contains("key_expr")) return config_error(fmt::format("{}: missing", where("key_expr")));
    auto ke = key_expr_property(obj, "key_expr");
    if (!ke) return std::unexpected(ke.error());
    host::StorageConfig cfg{.name = name,
                            .key_expr = *ke,
                            .complete = false,
                            .strip_prefix = std::nullopt,
                            .volume_id = {},
                            .volume_cfg = nullptr,
                            .replica_config = std::nullopt};
    if (obj.contains("strip_prefix")) {
      auto prefix = key_expr_property(obj, "strip_prefix");
      if (!prefix) return std::unexpected(prefix.error());
      cfg.strip_prefix = *prefix;
    }
    if (obj.contains("complete")) {
      // obj is const, and operator[] on a const json must not be given a missing key; the
      // contains() test has to stay in front, here and for the volume and its id.
      if (!obj["complete"].is_boolean()) {
        return config_error(fmt::format("{}: must be a boolean, not {}", where("complete"),
                                        kind_name(obj["complete"])));
      }
      cfg.complete = obj["complete"].get<bool>();
    }
    if (!obj.contains("volume")) return config_error(fmt::format("{}: missing", where("volume")));
    const json& vol = obj["volume"];
    // Two forms are accepted: "volume": "a" gives the id alone and a null volume_cfg, while {"id":
    // "a", "x": 1} also keeps the whole object, id included, as volume_cfg.
    if (vol.is_string()) {
      cfg.volume_id = vol.get<std::string>();
      cfg.volume_cfg = nullptr;
    } else if (vol.is_object()) {
      if (!vol.contains("id") || !vol["id"].is_string()) {
        return config_error(fmt::format("{}: an object needs 'id', the volume's id as a string",
                                        where("volume")));
      }
      cfg.volume_id = vol["id"].get<std::string>();
      cfg.volume_cfg = vol;
    } else {
      return config_error(fmt::format("{}: must be a volume id or an object with 'id', not {}",
                                      where("volume"), kind_name(vol)));
    }
    // Catches a wrong id while the file is read, not when the storage is created. The message
    // lists the choices in the set's sorted order, such as 'a', 'b'.
    if (!volume_ids.contains(cfg.volume_id)) {
      std::string known_ids;
      for (const auto& id : volume_ids) known_ids += fmt::format("{}'{}'", known_ids.empty() ? "" : ", ", id);
      return config_error(fmt::format("{}: unknown volume '{}' (volumes in the file: {})", where("volume"),
                                      cfg.volume_id, known_ids.empty() ? "none" : known_ids));
    }
    return cfg;
  }
};

}  // namespace

Result<HostConfig> parse_host_config(std::string_view text, const std::string& path) {
  auto parsed = parse_json5(text);
  if (!parsed) {
    // Position and expectation only: the text read may be a secret.
    const Json5Error& e = parsed.error();
    return config_error(fmt::format("{}: line {}, column {}: not valid JSON5: {}", path, e.line, e.column, e.message));
  }
  json root = std::move(*parsed);
  if (!root.is_object()) {
    return config_error(fmt::format("{}: must hold an object with 'volumes' and 'storages'", path));
  }
  HostConfig out;
  out.path = path;
  for (const auto& [k, _] : root.items()) {
    if (k != "volumes" && k != "storages") {
      out.warnings.push_back(fmt::format("{}: unknown entry '{}' ignored", path, k));
    }
  }
  if (!root.contains("volumes") || !root["volumes"].is_object() || root["volumes"].empty()) {
    return config_error(fmt::format("{}: 'volumes' must be an object with at least one volume", path));
  }
  std::set<std::string> volume_ids;
  // The library keeps object keys sorted, so volumes, and storages below, come out in order of
  // name and not in the order of the file.
  for (const auto& [id, props] : root["volumes"].items()) {
    if (!props.is_object()) {
      return config_error(fmt::format("{}: volume '{}': must be an object of properties, not {}", path, id,
                                      kind_name(props)));
    }
    VolumeEntry v;
    v.id = id;
    v.config.name = id;
    // A missing backend, or one that is not a string, is no error here: the config's own default
    // stays, and the properties below still carry the entry as written.
    if (props.contains("backend") && props["backend"].is_string()) {
      v.config.backend = props["backend"].get<std::string>();
    }
    v.config.properties = props;
    volume_ids.insert(id);
    out.volumes.push_back(std::move(v));
  }
  // No storages is a fair file for `status` of the volumes; commands that need one say so.
  if (!root.contains("storages")) return out;
  if (!root["storages"].is_object()) {
    return config_error(fmt::format("{}: 'storages' must be an object of storages, not {}", path,
                                    kind_name(root["storages"])));
  }
  for (const auto& [name, obj] : root["storages"].items()) {
    // Warnings go straight into the result, after those about unknown root entries.
    StorageReader reader{path, name, volume_ids, out.warnings};
    auto cfg = reader.read(obj);
    if (!cfg) return std::unexpected(cfg.error());
    out.storages.push_back(StorageEntry{std::move(*cfg)});
  }
  return out;
}

Result<HostConfig> load_host_config(const std::string& path) {
  auto bytes = read_whole_file(path, {kMaxConfigFileBytes});
  if (!bytes) return std::unexpected(bytes.error());
  // The view borrows from bytes, which stays alive until the parse has returned.
  return parse_host_config(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path);
}

}  // namespace kb::cli
