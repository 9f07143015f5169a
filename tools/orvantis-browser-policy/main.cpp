// orvantis-browser-policy: lets the POS pages of a web site reach the agent's
// HTTP gateway on 127.0.0.1 from Chromium-based browsers. Such browsers block
// a public page's requests to the local network unless the user grants the
// page that permission or a managed policy allows the site; this tool writes
// and removes that policy (one file of its own in each browser's managed
// policy folder) for the administrator.
//
//   sudo orvantis-browser-policy --allow https://pos.example.com
//   sudo orvantis-browser-policy --remove https://pos.example.com --browser chrome
//   orvantis-browser-policy --list

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QFileInfo>
#include <QString>

#include "browserpolicy/PolicyFile.h"
#include "common/origin.h"
#include "common/text.h"

using namespace browserpolicy;

namespace {

// --help prints this text to stdout. Usage() prints it to stderr after the reason.
const char* kUsage =
    "usage: orvantis-browser-policy --allow ORIGIN [--allow ORIGIN ...] [--browser B] [--root DIR]\n"
    "       orvantis-browser-policy --remove ORIGIN [--remove ORIGIN ...] [--browser B] [--root DIR]\n"
    "       orvantis-browser-policy --list [--browser B] [--root DIR]\n"
    "Lets pages of the given web sites reach the Orvantis agent on this computer\n"
    "(http://127.0.0.1:8090) from Chromium, Google Chrome and Microsoft Edge, through\n"
    "the managed policy LocalNetworkAccessAllowedForUrls in the file\n"
    "orvantis-local-network.json of each browser's policy folder:\n"
    "  chromium  /etc/chromium/policies/managed/\n"
    "  chrome    /etc/opt/chrome/policies/managed/\n"
    "  edge      /etc/opt/edge/policies/managed/\n"
    "  --allow ORIGIN   allow the site, written scheme://host[:port], e.g. https://pos.example.com\n"
    "                   (http or https; no path, query, wildcard or user name)\n"
    "  --remove ORIGIN  take the site out again; the file goes when no site is left\n"
    "  --list           show the folders and the sites allowed there\n"
    "  --browser B      chromium, chrome, edge or all (default: all, meaning every browser\n"
    "                   whose folder under /etc exists; Chromium's when there is none)\n"
    "  --root DIR       work below DIR instead of / (for images and tests)\n"
    "Writing under /etc needs root: run it with sudo. Other files in the folders are never\n"
    "touched. Exit status: 0 done, 1 a file could not be read or written, 2 bad usage.\n";

// Printed only when at least one file was written or removed.
const char* kRestart = "Restart the browser (or open chrome://policy, edge://policy in Edge, and press "
                       "\"Reload policies\") for the change to take effect.\n";

enum class Action { None, Allow, Remove, List };

// Every usage error ends here with exit status 2.
[[noreturn]] void Usage(const std::string& why)
{
    std::fprintf(stderr, "orvantis-browser-policy: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

std::string PolicyPath(const std::string& root, const Browser& b)
{
    return UnderRoot(root, std::string(b.managed) + "/" + kFileName);
}

// One unreadable file sets status 1 but does not stop the listing of the other browsers. A missing
// file and an empty list both show "none".
int List(const std::string& root, const std::vector<const Browser*>& browsers)
{
    int rc = 0;
    for (const Browser* b : browsers) {
        std::printf("%s: %s\n", b->id, UnderRoot(root, b->managed).c_str());
        const auto read = ReadPolicyFile(PolicyPath(root, *b));
        if (!read) {
            std::fprintf(stderr, "orvantis-browser-policy: %s: %s\n", b->id, read.error().c_str());
            std::printf("  (not readable, see above)\n");
            rc = 1;
        } else if (!*read || (*read)->empty()) {
            std::printf("  none\n");
        } else {
            for (const std::string& origin : **read)
                std::printf("  %s\n", origin.c_str());
        }
    }
    return rc;
}

int Apply(Action action, const std::string& root, const std::vector<const Browser*>& browsers,
          const std::vector<std::string>& origins)
{
    struct Plan
    {
        const Browser* browser;
        std::string path;
        browserpolicy::Change change;
    };
    // Every file is read before any is written: one that is not ours stops
    // the whole run, so the browsers never end up with different lists.
    std::vector<Plan> plans;
    bool unreadable = false;
    for (const Browser* b : browsers) {
        const std::string path = PolicyPath(root, *b);
        auto read = ReadPolicyFile(path);
        if (!read) {
            std::fprintf(stderr, "orvantis-browser-policy: %s: %s\n", b->id, read.error().c_str());
            unreadable = true;
            continue;
        }
        // A browser with no file starts from an empty list.
        std::vector<std::string> list = read->value_or(std::vector<std::string>());
        plans.push_back({b, path,
                         action == Action::Allow ? AddOrigins(std::move(list), origins)
                                                 : RemoveOrigins(std::move(list), origins)});
    }
    if (unreadable) {
        std::fprintf(stderr, "orvantis-browser-policy: nothing was changed\n");
        return 1;
    }

    int rc = 0;
    bool changed = false;
    const bool allow = action == Action::Allow;
    for (const Plan& p : plans) {
        const char* id = p.browser->id;
        // A file is written only when its list changed, so an unchanged file is never rewritten. A
        // failed write sets status 1 and moves on to the next browser, so the other files are
        // still written.
        if (!p.change.changed.empty()) {
            if (auto written = WritePolicyFile(root, p.browser->managed, p.change.origins); !written) {
                std::fprintf(stderr, "orvantis-browser-policy: %s: %s\n", id, written.error().c_str());
                rc = 1;
                continue;
            }
            changed = true;
        }
        for (const std::string& o : p.change.changed)
            std::printf("%s: %s: %s %s\n", id, p.path.c_str(), o.c_str(), allow ? "added" : "removed");
        for (const std::string& o : p.change.unchanged)
            std::printf("%s: %s: %s %s\n", id, p.path.c_str(), o.c_str(),
                        allow ? "was already allowed" : "was not allowed, nothing to remove");
        // An empty list means WritePolicyFile removed the file instead of writing it.
        if (!p.change.changed.empty() && p.change.origins.empty())
            std::printf("%s: %s: removed, no origin is left\n", id, p.path.c_str());
    }
    if (changed)
        std::fputs(kRestart, stdout);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    Action action = Action::None;
    std::vector<std::string> given;
    std::string browser = "all";
    std::string root = "/";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // value() consumes the next argument by advancing i. A missing value ends the run through
        // Usage.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage(a + " needs a value");
            return argv[++i];
        };
        // Repeating the same action, as in "--allow a --allow b", is allowed. Mixing two different
        // actions is refused.
        auto setAction = [&](Action next) {
            if (action != Action::None && action != next)
                Usage("use one of --allow, --remove and --list at a time");
            action = next;
        };
        // --help exits at once, ignoring whatever came before it.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--allow") {
            setAction(Action::Allow);
            given.push_back(value());
        } else if (a == "--remove") {
            setAction(Action::Remove);
            given.push_back(value());
        } else if (a == "--list") {
            setAction(Action::List);
        } else if (a == "--browser") {
            browser = value();
        } else if (a == "--root") {
            root = value();
        } else {
            Usage("unknown option " + common::EscapeControlChars(a));
        }
    }
    if (action == Action::None)
        Usage("say what to do: --allow, --remove or --list");

    std::vector<const Browser*> browsers;
    for (const Browser& b : Browsers())
        if (browser == "all" || browser == b.id)
            browsers.push_back(&b);
    if (browsers.empty())
        Usage("--browser takes chromium, chrome, edge or all, not \"" + common::EscapeControlChars(browser) +
              "\"");
    // The root must be an existing folder, because every path is built below it with UnderRoot.
    if (root.empty() || !QFileInfo(QString::fromStdString(root)).isDir())
        Usage("--root: there is no folder " + common::EscapeControlChars(root));

    // Every origin is checked before anything is read or written.
    std::vector<std::string> origins;
    for (const std::string& text : given) {
        // The first origin that fails stops the run with status 2. The input is shown with its
        // control characters escaped.
        auto origin = common::NormaliseOrigin(text);
        if (!origin) {
            std::fprintf(stderr, "orvantis-browser-policy: refused \"%s\": %s\n",
                         common::EscapeControlChars(text).c_str(), origin.error().c_str());
            return 2;
        }
        origins.push_back(*origin);
    }

    // The list runs before the presence check below, so with "all" it shows every known browser's
    // folder, installed or not.
    if (action == Action::List)
        return List(root, browsers);

    // An explicit --browser writes even when that browser's folder is missing, because
    // WritePolicyFile creates the missing folders.
    if (browser == "all") {
        // Only the browsers installed here; their folders under /etc exist.
        std::vector<const Browser*> present;
        for (const Browser* b : browsers)
            if (QFileInfo(QString::fromStdString(UnderRoot(root, b->top))).isDir())
                present.push_back(b);
        // Remove has nothing to do when no browser is present. Allow falls back to the first entry
        // of Browsers(), which the usage text names as Chromium's.
        if (present.empty()) {
            if (action == Action::Remove) {
                std::printf("no browser policy folders under %s (looked for /etc/chromium, /etc/opt/chrome, "
                            "/etc/opt/edge): nothing to remove\n",
                            root.c_str());
                return 0;
            }
            std::printf("no browser folders under %s (looked for /etc/chromium, /etc/opt/chrome, "
                        "/etc/opt/edge): writing Chromium's policy\n",
                        root.c_str());
            present.push_back(&Browsers()[0]);
        }
        browsers = present;
    }
    return Apply(action, root, browsers, origins);
}
