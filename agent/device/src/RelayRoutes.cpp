#include "device/RelayRoutes.h"

#include "LinkText.h"
#include "common/files.h"
#include "common/text.h"
#include "common/wipe.h"
#include "platform/winmsg.h"

#include <QMetaObject>
#include <QPointer>

namespace device {

namespace winmsg = platform::winmsg;

namespace {

uint32_t handleFromMessage(std::string_view data, uint32_t cbData, bool hasData)
{
    // A registration carries the window handle in cbData and no block; a
    // 4-byte block with the handle (older relays) is taken as well.
    if (!hasData)
        return cbData;
    if (data.size() == 4) {
        uint32_t h = 0;
        for (int i = 3; i >= 0; --i)
            h = (h << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
        return h;
    }
    return cbData;
}

} // namespace

RelayRoutes::RelayRoutes(QObject* parent, bool createWindow) : QObject(parent)
{
    if (!createWindow)
        return;
    QPointer<RelayRoutes> self(this);
    m_window = winmsg::Window::create("TPexaPosV", [self](const winmsg::Message& m) -> int32_t {
        if (m.kind != winmsg::Message::Kind::CopyData)
            return 0;
        const uint32_t dw = m.dwData;
        const uint32_t cb = (dw == 1 || dw == 10) ? handleFromMessage(m.data, m.cbData, m.hasData) : m.cbData;
        std::string data = m.hasData ? m.data : std::string();
        // The bus delivers on its own thread; the component lives on its owner's.
        QMetaObject::invokeMethod(
            self.data(),
            [self, dw, cb, data = std::move(data)]() mutable {
                if (self && self->OnCopyData)
                    self->OnCopyData(dw, data, cb);
                common::WipeString(data);
            },
            Qt::QueuedConnection);
        return 1;
    });
}

RelayRoutes::~RelayRoutes()
{
    OnCopyData = nullptr;
    m_window.reset();
}

Hwnd RelayRoutes::handle() const
{
    return m_window ? m_window->handle() : 0;
}

Hwnd RelayRoutes::window(Relay relay) const
{
    return relay == Relay::Gateway ? m_gateway : m_posRelay;
}

void RelayRoutes::setWindow(Relay relay, Hwnd window)
{
    (relay == Relay::Gateway ? m_gateway : m_posRelay) = window;
}

Hwnd RelayRoutes::reach(Relay relay)
{
    const bool gateway = relay == Relay::Gateway;
    const std::string_view name = gateway ? kGatewayMessage : kPosRelayMessage;
    const std::string_view key = gateway ? kGatewayKey : kPosRelayKey;
    const Hwnd self = handle();
    winmsg::broadcastRegistered(self, name, 0, self);
    if (gateway)
        m_gateway = 0;
    const std::string version = common::RegReadString(linktext::kRegCurrentUser, key, "VERSION");
    if (common::Trim(version).empty())
        return window(relay); // the POS program keeps a window it already knew
    const auto found = static_cast<Hwnd>(common::RegReadInt(linktext::kRegCurrentUser, key, "HANDLE"));
    setWindow(relay, found);
    // The registration carries the component's window in cbData and no data block.
    if (found != 0)
        winmsg::sendCopyDataNoData(found, self, 1, self, nullptr, 1000);
    return found;
}

bool RelayRoutes::send(Hwnd target, uint32_t dwData, std::string_view bytes, int timeoutMs)
{
    return target != 0 && winmsg::sendCopyData(target, handle(), dwData, bytes, true, nullptr, timeoutMs);
}

} // namespace device
