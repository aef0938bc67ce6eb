#pragma once
// The shared credentials and config files' syntax:
//
//   File    = { Line '\n' }
//   Line    = blank | Comment | Section | Setting | Continuation
//   Comment = ('#' | ';') any            (whole lines only)
//   Section = '[' name ']'               credentials file: the profile's name
//           | '[' "profile" blank name ']' | "[default]"   config file
//   Setting = key '=' value              key lowercased, both trimmed
//   Continuation = blank any             a nested setting of the previous key
//
// A later section of the same profile adds to it; a later key wins.

#include <map>
#include <string>
#include <string_view>

#include "model/zresult.hpp"

namespace kb::s3 {

enum class ProfileFileKind { Credentials, Config };

using Profile = std::map<std::string, std::string, std::less<>>;
using Profiles = std::map<std::string, Profile, std::less<>>;

// An error names the line and what was expected there, never its text (a
// broken line may hold a secret).
Result<Profiles> parse_profile_file(std::string_view text, ProfileFileKind kind);

}  // namespace kb::s3
