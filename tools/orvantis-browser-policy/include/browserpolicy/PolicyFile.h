#pragma once
// The managed policy file that lets pages of the listed origins reach the
// local network (the agent's HTTP gateway on 127.0.0.1) in Chromium-based
// browsers. Each browser reads every *.json file of its managed policy folder;
// this tool owns one file there and never touches the others.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace browserpolicy {

// The policy: a JSON list of URL patterns; this tool writes plain origins only.
inline constexpr char kPolicyName[] = "LocalNetworkAccessAllowedForUrls";
inline constexpr char kFileName[] = "orvantis-local-network.json";

struct Browser
{
    const char* id;      // as given to --browser: "chromium", "chrome", "edge"
    const char* name;    // "Chromium"
    const char* top;     // "/etc/chromium": the browser keeps its policies below it
    const char* managed; // "/etc/chromium/policies/managed": the folder of our file
};
// The browsers this tool knows, in the order they are listed.
std::span<const Browser> Browsers();

// The origins of a policy file this tool wrote: a JSON object with the one
// key kPolicyName whose value is a list of origins (see NormaliseOrigin), or
// why the content is not such a file (then it is left as it is). The origins
// come back normalised, sorted, without duplicates.
common::Expected<std::vector<std::string>> ParsePolicy(std::string_view json);
// The file's content: pretty-printed, origins sorted, without duplicates.
std::string RenderPolicy(std::vector<std::string> origins);

// A list after adding or removing origins, and what happened to each.
struct Change
{
    std::vector<std::string> origins;   // sorted, without duplicates
    std::vector<std::string> changed;   // added (or removed)
    std::vector<std::string> unchanged; // already there (or not there)
};
Change AddOrigins(std::vector<std::string> list, const std::vector<std::string>& origins);
Change RemoveOrigins(std::vector<std::string> list, const std::vector<std::string>& origins);

// Our file at `path`: nothing when there is none, its origins, or why it
// cannot be read or is not ours.
common::Expected<std::optional<std::vector<std::string>>> ReadPolicyFile(const std::string& path);

// Writes our file into `root` + `folder` atomically, readable by every user
// (0644), creating the missing folders below `root` with mode 0755 whatever
// the umask; an empty list removes the file instead. Errors name the folder
// or file and say what to do.
common::Expected<void> WritePolicyFile(const std::string& root, const std::string& folder,
                                       const std::vector<std::string>& origins);

// root + path, with one slash between them ("/" + "/etc/x" is "/etc/x").
std::string UnderRoot(const std::string& root, const std::string& path);

} // namespace browserpolicy
