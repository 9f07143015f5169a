#pragma once
// Window messages between programs of one user: a bus over Unix domain
// sockets in winmsgFolder(). A window is a positive 32-bit handle; its owner
// listens on <dir>/<handle>.sock and describes it in <dir>/<handle>.win.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::winmsg {

using Hwnd = uint32_t;

constexpr uint32_t kMaxCopyData = 64 * 1024; // a larger copy-data block is refused unread

struct Message
{
    enum class Kind : uint32_t { CopyData = 1, Registered = 2 };
    Kind kind = Kind::CopyData;
    Hwnd sender = 0;
    // Copy-data
    uint32_t dwData = 0;
    uint32_t cbData = 0;
    bool hasData = false;
    std::string data; // cbData bytes when hasData
    // Registered message
    std::string name;
    int64_t wParam = 0;
    int64_t lParam = 0;
};

struct WindowInfo
{
    Hwnd handle = 0;
    int64_t pid = 0;
    std::string title;
};

// A window owned by this process. Messages are handled on a background
// thread of the window; the handler's result goes back to a sender that waits.
// Qt programs hop to their main thread inside the handler when they must.
// A send from a handler to its own window calls the handler directly.
class Window final
{
public:
    using Handler = std::function<int32_t(const Message&)>;
    // Creates and announces a window; nullptr with *error set on failure.
    static std::unique_ptr<Window> create(std::string title, Handler handler, std::string* error = nullptr);
    ~Window(); // stops listening, removes the .sock and .win entries; never call it from the handler
    Hwnd handle() const;
    const std::string& title() const;

    struct Impl;

private:
    explicit Window(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Synchronous copy-data send. False at once when the window is missing or dead,
// or when no result came within timeoutMs; *result holds the handler's answer.
// cbData is data.size(); with hasData false no block travels.
bool sendCopyData(Hwnd target, Hwnd sender, uint32_t dwData, std::string_view data, bool hasData = true,
                  int32_t* result = nullptr, int timeoutMs = 5000);
// Asynchronous copy-data: written, not waited for.
bool postCopyData(Hwnd target, Hwnd sender, uint32_t dwData, std::string_view data, bool hasData = true);
// Copy-data without a data block whose cbData carries a number of the
// sender's choosing (a registration passes a window handle this way).
bool sendCopyDataNoData(Hwnd target, Hwnd sender, uint32_t dwData, uint32_t cbData, int32_t* result = nullptr,
                        int timeoutMs = 5000);
bool postCopyDataNoData(Hwnd target, Hwnd sender, uint32_t dwData, uint32_t cbData);
bool postRegistered(Hwnd target, Hwnd sender, std::string_view name, int64_t wParam, int64_t lParam);
// Posts to every live window; returns how many received it.
int broadcastRegistered(Hwnd sender, std::string_view name, int64_t wParam, int64_t lParam);

bool isWindow(Hwnd handle);
std::optional<Hwnd> findWindow(std::string_view title);
std::vector<WindowInfo> listWindows(); // live windows; stale entries of dead processes are swept
bool endWindowProcess(Hwnd handle);    // ends the process that owns the window

} // namespace platform::winmsg
